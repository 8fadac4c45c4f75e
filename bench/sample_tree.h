#pragma once
// The sample trees the benchmarks work on: folders of small files named "file<i>.dat", each
// holding its own number; or a tree of the user's given instead. A file that cannot be made
// ends the benchmark.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

// Makes `folder` (if missing) and `files` files in it.
inline void MakeFolderOfFiles(const std::string& folder, int files) {
    mkdir(folder.c_str(), 0755);
    for (int i = 0; i < files; ++i) {
        const std::string path = folder + "/file" + std::to_string(i) + ".dat";
        FILE* file = fopen(path.c_str(), "w");
        if (!file) {
            perror(path.c_str());
            exit(1);
        }
        fprintf(file, "%d", i);
        fclose(file);
    }
}

// Sets a folder's times an hour back. The index lists a folder changed in the second it is
// listed in again at its next run; a tree to sync was made before, not in that second.
inline void AgeFolder(const std::string& folder) {
    const time_t earlier = time(nullptr) - 3600;
    struct timespec times[2] = {{earlier, 0}, {earlier, 0}};
    utimensat(AT_FDCWD, folder.c_str(), times, 0);
}

// "<root>/folder<f>" for each of `folders`, with `filesPerFolder` files each, all made an hour
// before.
inline void MakeTree(const std::string& root, int folders, int filesPerFolder) {
    for (int f = 0; f < folders; ++f) {
        const std::string folder = root + "/folder" + std::to_string(f);
        MakeFolderOfFiles(folder, filesPerFolder);
        AgeFolder(folder);
    }
    AgeFolder(root);
}

// Reads "--smoke", "--folders N" and "--files N" into the tree's size, and "--tree DIR" into
// `tree` when the benchmark takes a tree of the user's (`tree` not null). `examples` ends the
// usage text. Returns -1 to go on, else the status to exit with (0 after "--help", 2 after a
// bad argument).
inline int ReadTreeArguments(int argc, char** argv, int& folders, int& filesPerFolder,
                             int smokeFolders, int smokeFiles, std::string* tree = nullptr,
                             const char* examples = "") {
    const int defaultFolders = folders, defaultFiles = filesPerFolder;
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (strcmp(argv[i], "--smoke") == 0) {
            folders = smokeFolders;
            filesPerFolder = smokeFiles;
        } else if (strcmp(argv[i], "--folders") == 0 && value) {
            folders = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--files") == 0 && value) {
            filesPerFolder = atoi(argv[++i]);
        } else if (tree && strcmp(argv[i], "--tree") == 0 && value) {
            *tree = argv[++i];
        } else {
            const bool help = strcmp(argv[i], "--help") == 0;
            fprintf(help ? stdout : stderr,
                    "usage: %s [--smoke] [--folders N] [--files N]%s\n"
                    "  a tree of N folders (default %d) of N files each (default %d)%s\n%s",
                    argv[0], tree ? " [--tree DIR]" : "", defaultFolders, defaultFiles,
                    tree ? ", or the\n  tree DIR as it stands instead" : "", examples);
            return help ? 0 : 2;
        }
    }
    if (folders < 1 || filesPerFolder < 0) {
        fprintf(stderr, "%s: --folders needs at least 1, --files at least 0\n", argv[0]);
        return 2;
    }
    return -1;
}

// What a tree holds below its root: folders, regular files and their bytes, and other
// entries (links, which are not followed, and the like).
struct TreeCount {
    long iFolders = 0;
    long iFiles = 0;
    long iOthers = 0;
    long long iBytes = 0;
    long Entries() const { return iFolders + iFiles + iOthers; }
};

inline TreeCount CountTree(const std::string& root) {
    namespace fs = std::filesystem;
    TreeCount count;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink()) {
            ++count.iOthers;
        } else if (entry.is_directory()) {
            ++count.iFolders;
        } else if (entry.is_regular_file()) {
            ++count.iFiles;
            count.iBytes += static_cast<long long>(entry.file_size());
        } else {
            ++count.iOthers;
        }
    }
    return count;
}

// Copies what `from` holds into the folder `to` with cp -a (times kept), so that a benchmark
// that writes or syncs never touches a tree of the user's. A copy that fails ends the
// benchmark.
inline void CopyTree(const std::string& from, const std::string& to) {
    const std::string source = from + "/.";
    pid_t child = fork();
    if (child == 0) {
        execlp("cp", "cp", "-a", "--", source.c_str(), to.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "cannot copy %s to %s\n", from.c_str(), to.c_str());
        exit(1);
    }
}
