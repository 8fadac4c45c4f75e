/*
 * Defines the direction names in TaskType order: Upload 0, Download 1.
 */
#include "base/task.h"

const std::string Task::TypeName[2] = {"upload", "download"};
