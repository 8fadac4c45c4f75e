#pragma once
// Temporary folders and an application folder for tests.

#include <string>

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return strPath; }
    std::string operator/(const std::string& name) const { return strPath + "/" + name; }

  private:
    std::string strPath;
};

// Points TARNWELL_APP_DIR at a temporary application folder (with bin/ and etc/) for its
// lifetime and puts the earlier value back afterwards.
class TestAppDir {
  public:
    TestAppDir();
    ~TestAppDir();
    TestAppDir(const TestAppDir&) = delete;
    TestAppDir& operator=(const TestAppDir&) = delete;

    const std::string& Path() const { return dir.Path(); }
    std::string EtcPath() const { return dir.Path() + "/etc"; }
    // Writes etc/platform.json.
    void WritePlatformJson(const std::string& text) const;

  private:
    TempDir dir;
    bool bHadPrevious = false;
    std::string strPrevious;
};

void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);
