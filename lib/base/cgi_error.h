#pragma once
// A runtime error that carries a reply code of the web API.

#include <stdexcept>
#include <string>

#include "base/log.h"

class CGI_Error : public std::runtime_error {
  public:
    CGI_Error(int code, std::string message);
    int GetErrorCode() const { return iErrorCode; }

  private:
    int iErrorCode;
};

#define THROW_CGI_ERROR(code, message)                                           \
    do {                                                                         \
        int iThrowCode_ = (code);                                                \
        std::string strThrowMsg_ = (message);                                    \
        LogPrintf("Throw CGI_Error %d %s\n", iThrowCode_, strThrowMsg_.c_str()); \
        throw CGI_Error(iThrowCode_, strThrowMsg_);                              \
    } while (0)
