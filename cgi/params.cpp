#include "cgi/params.h"

#include <cerrno>

#include "base/throw.h"
#include "platform/cgi.h"

int Required_Integer_Param(const char* name) {
    int value = 0;
    if (Trevik_Cgi_Get_Integer_Param(name, &value) != 0) THROW_SYSTEM_ERROR_MSG(EINVAL, name);
    return value;
}

std::string Required_Param(const char* name) {
    const char* value = Trevik_Cgi_Get_Param(name);
    if (!value) THROW_SYSTEM_ERROR_MSG(EINVAL, name);
    return value;
}
