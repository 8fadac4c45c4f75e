#pragma once
// The sample trees the benchmarks work on: folders of small files named "file<i>.dat", each
// holding its own number. A file that cannot be made ends the benchmark.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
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

// "<root>/folder<f>" for each of `folders`, with `filesPerFolder` files each.
inline void MakeTree(const std::string& root, int folders, int filesPerFolder) {
    for (int f = 0; f < folders; ++f) {
        MakeFolderOfFiles(root + "/folder" + std::to_string(f), filesPerFolder);
    }
}
