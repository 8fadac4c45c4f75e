#pragma once
// The sample trees the benchmarks work on: folders of small files named "file<i>.dat", each
// holding its own number. A file that cannot be made ends the benchmark.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Reads "--smoke", "--folders N" and "--files N" into the tree's size. Returns -1 to go on,
// else the status to exit with (0 after "--help", 2 after a bad argument).
inline int ReadTreeArguments(int argc, char** argv, int& folders, int& filesPerFolder,
                             int smokeFolders, int smokeFiles) {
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
        } else {
            const bool help = strcmp(argv[i], "--help") == 0;
            fprintf(help ? stdout : stderr,
                    "usage: %s [--smoke] [--folders N] [--files N]\n"
                    "  a tree of N folders (default %d) of N files each (default %d)\n",
                    argv[0], defaultFolders, defaultFiles);
            return help ? 0 : 2;
        }
    }
    if (folders < 1 || filesPerFolder < 0) {
        fprintf(stderr, "%s: --folders needs at least 1, --files at least 0\n", argv[0]);
        return 2;
    }
    return -1;
}
