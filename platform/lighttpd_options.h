#pragma once
// The local web server's settings, as the device's general library reports them.

#include <cstdint>
#include <string>

// Seven 32-bit integers: [0] https on, [1] the http port, [2] https on (again), [3] the
// https port; the rest are the platform's and stay 0 here.
struct _T_LIGHTTPD_OPTIONS_ {
    int32_t aiValue[7];
};

// Fills options from platform.json ("http_port", "https_port"): 0 on success, -ENOENT when
// the file is missing, -EINVAL when it is broken or options is null.
int Get_Lighttpd_Options(_T_LIGHTTPD_OPTIONS_* options);

// The file of the certificate the web server presents on its https port (platform.json
// "https_certificate"): 0 on success, -ENOENT when the file or the key is missing, -EINVAL
// when platform.json is broken. `path` is left empty on failure.
int Get_Lighttpd_Certificate(std::string& path);
