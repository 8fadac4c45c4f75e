#include "base/cgi_error.h"

CGI_Error::CGI_Error(int code, std::string message)
    : std::runtime_error(message), iErrorCode(code) {}
