/*
 * Parameter readers that turn a missing, malformed or cut-off value into an exception, so handlers
 * can use what they get without checking it again.
 */
#include "cgi/params.h"

#include <cerrno>
#include <string>

#include "base/throw.h"
#include "platform/cgi.h"

void Check_Params_Whole() {
    if (Cgi_Body_Over_Bound()) {
        THROW_SYSTEM_ERROR_MSG(E2BIG,
                               "Request body over " + std::to_string(kCgiMaxBody) + " bytes");
    }
    for (const std::string& name : Cgi_Param_Names()) {
        if (name != "act" && Cgi_Param_Holds_Nul(name.c_str())) {
            THROW_SYSTEM_ERROR_MSG(EINVAL, name);
        }
    }
}

int Required_Integer_Param(const char* name) {
    int value = 0;
    if (Trevik_Cgi_Get_Integer_Param(name, &value) != 0) THROW_SYSTEM_ERROR_MSG(EINVAL, name);
    return value;
}

std::string Required_Param(const char* name) {
    // Only a null pointer counts as missing; an empty value is returned as "".
    const char* value = Trevik_Cgi_Get_Param(name);
    if (!value) THROW_SYSTEM_ERROR_MSG(EINVAL, name);
    return value;
}
