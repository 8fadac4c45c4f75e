# The application as an operator sets it up, and the README's copies of the examples.
