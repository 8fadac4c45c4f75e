/*
 * Turns a JSON file into a read-only settings object that callers share. Platform_Config goes
 * through one process-wide cache, whose reader calls Load when the file has to be read. Load takes
 * each value through a type check and throws PlatformConfigError at the first one that does not
 * fit, so a caller gets complete settings or an exception, never a half-filled object. Callers
 * that must return an errno catch the exception and hand it to Platform_Config_Failure.
 */
#include "platform/platform_config.h"

#include <json-c/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/app_dir.h"
#include "platform/file_cache.h"

namespace {

// Drops the reference held on a node. Only the root is owned this way: the nodes Member returns
// are borrowed from it and must not be released on their own.
struct JsonPut {
    void operator()(json_object* node) const { json_object_put(node); }
};

// An absent key and a JSON null both give nullptr, so the caller keeps its default. A value of
// another type throws: "http_port": "8000" is refused because it is a string, not an integer.
json_object* Member(json_object* object, const char* key, json_type type, const std::string& path) {
    json_object* member = nullptr;
    if (!json_object_object_get_ex(object, key, &member) || member == nullptr) return nullptr;
    if (!json_object_is_type(member, type)) {
        throw PlatformConfigError(path + ": \"" + key + "\" has the wrong type");
    }
    return member;
}

std::shared_ptr<const PlatformConfig> Load(const std::string& path) {
    json_object* rootNode = json_object_from_file(path.c_str());
    // Owned from here on, so every throw below still releases the tree. An unreadable file and bad
    // syntax both leave it null and end in the same error.
    std::unique_ptr<json_object, JsonPut> root(rootNode);
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        throw PlatformConfigError(path + ": not a valid JSON object");
    }
    // Starts with the defaults of the struct, and each key found overwrites one of them: a file
    // holding just {} gives http port 8080 and https port 443.
    auto config = std::make_shared<PlatformConfig>();
    if (auto* node = Member(root.get(), "device_name", json_type_string, path)) {
        // The text belongs to the node, so it is copied into the std::string before the root goes.
        config->strDeviceName = json_object_get_string(node);
    }
    if (auto* node = Member(root.get(), "volume_readonly", json_type_boolean, path)) {
        config->bVolumeReadonly = json_object_get_boolean(node);
    }
    if (auto* node = Member(root.get(), "http_port", json_type_int, path)) {
        config->iHttpPort = json_object_get_int(node);
    }
    if (auto* node = Member(root.get(), "https_port", json_type_int, path)) {
        config->iHttpsPort = json_object_get_int(node);
    }
    if (auto* node = Member(root.get(), "run_dir", json_type_string, path)) {
        config->strRunDir = json_object_get_string(node);
    }
    if (auto* node = Member(root.get(), "ca_file", json_type_string, path)) {
        config->strCaFile = json_object_get_string(node);
    }
    if (auto* node = Member(root.get(), "navix_id", json_type_string, path)) {
        config->strNavixId = json_object_get_string(node);
    }
    if (auto* node = Member(root.get(), "https_certificate", json_type_string, path)) {
        config->strHttpsCertificate = json_object_get_string(node);
    }
    if (auto* home = Member(root.get(), "home", json_type_object, path)) {
        if (auto* node = Member(home, "enabled", json_type_boolean, path)) {
            config->bHomeEnabled = json_object_get_boolean(node);
        }
        if (auto* node = Member(home, "recycle_bin", json_type_boolean, path)) {
            config->bHomeRecycleBin = json_object_get_boolean(node);
        }
        if (auto* users = Member(home, "users", json_type_object, path)) {
            json_object_object_foreach(users, name, folder) {
                // A JSON null is refused here, unlike in Member, where it counts as absent.
                if (!json_object_is_type(folder, json_type_string)) {
                    throw PlatformConfigError(path + ": home folder of \"" + name +
                                              "\" is not a string");
                }
                config->mapHomeUsers[name] = json_object_get_string(folder);
            }
        }
    }
    if (auto* shares = Member(root.get(), "shares", json_type_array, path)) {
        for (size_t i = 0; i < json_object_array_length(shares); ++i) {
            json_object* entry = json_object_array_get_idx(shares, i);
            if (!json_object_is_type(entry, json_type_object)) {
                // Entries are numbered from 0 in the messages, so "share 1" is the second one.
                throw PlatformConfigError(path + ": share " + std::to_string(i) +
                                          " is not an object");
            }
            auto* name = Member(entry, "name", json_type_string, path);
            auto* folder = Member(entry, "path", json_type_string, path);
            if (!name || !folder) {
                throw PlatformConfigError(path + ": share " + std::to_string(i) +
                                          " needs \"name\" and \"path\"");
            }
            PlatformShare share;
            share.strName = json_object_get_string(name);
            share.strPath = json_object_get_string(folder);
            if (auto* bin = Member(entry, "recycle_bin", json_type_boolean, path)) {
                share.bRecycleBin = json_object_get_boolean(bin);
            }
            // The order of the file is kept, and it matters: look-ups by name stop at the first
            // share that matches.
            config->vecShares.push_back(std::move(share));
        }
    }
    if (auto* users = Member(root.get(), "directory_users", json_type_array, path)) {
        for (size_t i = 0; i < json_object_array_length(users); ++i) {
            json_object* name = json_object_array_get_idx(users, i);
            if (!json_object_is_type(name, json_type_string)) {
                throw PlatformConfigError(path + ": directory user " + std::to_string(i) +
                                          " is not a string");
            }
            config->vecDirectoryUsers.push_back(json_object_get_string(name));
        }
    }
    return config;
}

}  // namespace

std::string Platform_Config_Path() {
    return Kivorra_App_Dir() + "/etc/platform.json";
}

// The pointer keeps its settings alive and unchanged even if the file is read again later. Code
// that needs several values to agree should hold one pointer, since two calls may return settings
// from before and after a change.
std::shared_ptr<const PlatformConfig> Platform_Config() {
    using Config = std::shared_ptr<const PlatformConfig>;
    static FileCache<Config> cache;
    const std::string path = Platform_Config_Path();
    return cache.With(
        path,
        [&](const FileIdentity& identity) {
            // Checked before Load so that the message carries the system's reason, which
            // json_object_from_file would reduce to a null result.
            if (!identity.bExists)
                throw PlatformConfigError(path + ": " + strerror(identity.iError));
            return Load(path);
        },
        [](const Config& config) { return config; });
}

void Platform_Report(const std::string& message) {
    fprintf(stderr, "platform: %s\n", message.c_str());
    fflush(stderr);
}

int Platform_Config_Failure(const PlatformConfigError& error) {
    // Reported before the stat below, so that writing the message cannot disturb the errno
    // returned. A file that is present but malformed passes the stat and gives -EINVAL.
    Platform_Report(error.what());
    struct stat status;
    if (stat(Platform_Config_Path().c_str(), &status) != 0) return -errno;
    return -EINVAL;
}
