// The memory floor of the services: a C++ program linked against the libraries they link, that
// does nothing but wait. Prints "ready" once it waits.
#include <unistd.h>

#include <cstdio>

int main() {
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
