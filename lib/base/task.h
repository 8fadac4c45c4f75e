#pragma once
// The transfer job of the sync engine. The shared library names its directions (the
// transfer queue and status texts read them); the job's members are added here when the
// transfer queue is built.

#include <string>

class Task {
  public:
    enum TaskType { Upload = 0, Download = 1 };
    // "upload", "download", indexed by TaskType.
    static const std::string TypeName[2];
};
