#include "python_interpreter.h"

const char* PythonInterpreter() {
    return PYTHON3_EXECUTABLE;
}
