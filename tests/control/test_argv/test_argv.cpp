// Stands in for a program that the system runs by path, in the control tests: appends its
// argv[0] and the number of its further arguments, as one line, to "argv.log" beside itself.

#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 2;
    std::string log(self, static_cast<size_t>(length));
    log = log.substr(0, log.rfind('/') + 1) + "argv.log";
    std::ofstream(log, std::ios::app) << argv[0] << " " << argc - 1 << "\n";
    return 0;
}
