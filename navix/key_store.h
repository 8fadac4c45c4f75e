#pragma once
// The user's record of the public key each device named by a Navix id proved itself with,
// kept in the user's settings folder so that it outlives the manager: the manager hands out an
// address of the device only where the device shows that key again.

#include <string>

class NavixKeyStore {
  public:
    // `path` empty: the user's own file in his settings folder.
    explicit NavixKeyStore(std::string path = "");

    // The key recorded for the id ("sha256//<base64>"), or "" when none is; a file that is
    // missing or cannot be read holds none.
    std::string Get(const std::string& navix) const;
    // Records `key` for the id in place of any earlier one. The file is replaced whole and is
    // the user's alone (0600). Raises what the write raises.
    void Put(const std::string& navix, const std::string& key) const;

    const std::string& Path() const { return strPath; }

  private:
    std::string strPath;
};
