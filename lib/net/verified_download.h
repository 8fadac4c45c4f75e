#pragma once
// The download of a file's content that every driver runs. The bytes land in a file of the
// download's own, created exclusively in the driver's temporary folder (held by descriptor)
// and never reopened by name. Only a reply that carries the content (200, or a 206 that
// continues the file where it stands) writes into it, decided from the status before the
// first byte; the body of any other reply becomes the request's response text, where the
// driver's error parser reads it. The bytes are hashed as they are written, on a thread of
// their own, and the file is handed back only when it holds exactly the entry's size and
// hash: a short or different body would otherwise be taken for a local edit and uploaded
// over the good copy.
//
// The driver keeps its own attempt loop (its retries, waits and refusals) and calls, per
// attempt, Attach before the request is performed and Finish after it; a transport failure
// that leaves part of the body is resumed from the medium's position mark
// (File_Media::Update_Pos). At the end it calls Close or CloseVerified.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/autofd.h"
#include "base/background_hash.h"

class File_Media;
class HttpClient;

class VerifiedDownload {
  public:
    // The first bytes of a refusal's body that its response text keeps.
    static constexpr size_t kErrorTextLimit = 65536;

    // What the finished file must hold: `i64Size` bytes and, when `strHash` is not empty,
    // that hash in the type `strHashType` ("MD5", "SHA1", "QXOR" or "DROPBOX").
    struct Expected {
        int64_t i64Size = 0;
        std::string strHashType;
        std::string strHash;
    };

    // Creates the file in the folder open at `folderFD`. Its name is the base name of what
    // `tempPathOf` (the driver's GetTempPath) gives for the entry's id, with "/" and NUL in
    // the id replaced, followed by "." and a unique suffix: the name form that the stop's
    // clean-up of the folder takes for a download of ours. The medium takes the file as its
    // target, with the expected size. Raises std::runtime_error "Unknown Hash Type ..." for
    // an expected hash of a type it does not know, std::system_error with errno when the
    // file cannot be made.
    VerifiedDownload(File_Media& media, int folderFD, const std::string& id,
                     const std::function<std::string(const std::string&)>& tempPathOf,
                     Expected expected);
    ~VerifiedDownload();
    VerifiedDownload(const VerifiedDownload&) = delete;
    VerifiedDownload& operator=(const VerifiedDownload&) = delete;

    // Before an attempt, on its request: cuts the file to the medium's position mark (to
    // nothing when the bytes hashed are not exactly the file's up to the mark), asks for the
    // rest with "Range: bytes=<mark>-" when the mark is above 0, and routes the body here.
    void Attach(HttpClient& client);
    // After the attached request was performed: settles a reply that brought no body.
    void Finish(HttpClient& client);
    // Empties the file, puts the mark back to 0 and starts the hash again.
    void Restart();
    // Applies the entry's times and closes the file: the end of a download that has nothing
    // to check (an empty entry, an export).
    void Close(int64_t createdTime, int64_t modifiedTime);
    // Close, then the final check of size and hash. On a mismatch `forget` drops the entry
    // from the driver's cache, the file is removed, and std::system_error kHashMismatch
    // "<id>: content differs from the service's hash" is raised, whether the size or the hash
    // differs.
    void CloseVerified(int64_t createdTime, int64_t modifiedTime,
                       const std::function<void()>& forget);

    // The medium's target, as log lines name it.
    const std::string& GetPath() const { return strPath; }

    static size_t Write(char* data, size_t size, size_t count, void* download);

  private:
    void Decide(int status);
    // Cuts the file back to `length` bytes, if it is longer.
    void CutTo(int64_t length);
    // Removes the file, but only while its name still leads to it.
    void RemoveOwnFile();

    File_Media& media;
    std::string strId;
    Expected expected;
    // Made before the file, so that a hasher that cannot start leaves nothing behind.
    std::unique_ptr<BackgroundHash> upHash;
    AutoFD folderFD;
    std::string strName;
    std::string strPath;
    // The file itself, for cutting it and reading its size whatever the medium holds.
    AutoFD ownFD;
    // The attempt under way.
    HttpClient* pClient = nullptr;
    int64_t i64Mark = 0;
    bool bDecided = true;
    bool bBody = false;
    // Bytes given to the hash since it last started: the file's bytes up to the mark.
    int64_t i64Fed = 0;
};
