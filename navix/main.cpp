// The device-address manager program: takes no arguments.

#include "navix/manager.h"

int main() {
    return NavixManagerMain();
}
