#pragma once
// The Python interpreter that the build found for the fakes and peers in tests/fakes/. Tests
// start it by this path: the first python3 on PATH may be another interpreter, without the
// packages the fakes import, or no Python at all.

const char* PythonInterpreter();
