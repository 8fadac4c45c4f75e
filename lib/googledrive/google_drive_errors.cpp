#include "base/log.h"
#include "googledrive/google_drive.h"

std::string GoogleDrive::ParseErrorResponse(Json reply, std::string defaultMessage) {
    LogPrintf("ParseErrorResponse %s\n", reply.ToJsonString(false).c_str());
    std::string message = std::move(defaultMessage);
    if (!reply.Has("error")) return message;
    Json errors = reply.Get("error").Get("errors");
    const int count = errors.GetArraySize();
    for (int i = 0; i < count; ++i) {
        Json item = errors.GetArrayIndex(i);
        message = item.Get("message").ToString();
        LogPrintf("Error message %s\n", message.c_str());
        if (item.Get("domain").ToString() == "usageLimits") pOauth.TriggerAPIQueriesLimit();
    }
    return message;
}
