#include "error_text.h"

#include <stdexcept>
#include <system_error>

#include "net/http_client.h"
#include "net/oauth.h"

std::string ErrorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const AuthFailed& error) {
        return std::string("AuthFailed: ") + error.what();
    } catch (const HttpException& error) {
        return std::string("HttpException: ") + error.what();
    } catch (const std::system_error& error) {
        std::string text = error.what();
        const std::string suffix = ": " + error.code().message();
        if (text.size() >= suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            text.resize(text.size() - suffix.size());
        }
        return "system_error " + std::to_string(error.code().value()) + ": " + text;
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    }
    return "no error";
}
