/* For scripts/bench: a name lookup that never answers, put in front of the system's resolver with
 * LD_PRELOAD. Names ending in ".hang.invalid" block for good (each lookup is counted by a line
 * appended to the file named by HANGING_RESOLVER_LOG); every other name goes to the system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*lookup_function)(const char*, const char*, const struct addrinfo*,
                               struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
    size_t length = node != NULL ? strlen(node) : 0;
    static const char suffix[] = ".hang.invalid";
    if (length >= sizeof suffix - 1 && strcmp(node + length - (sizeof suffix - 1), suffix) == 0) {
        const char* log = getenv("HANGING_RESOLVER_LOG");
        if (log != NULL) {
            int file = open(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
            if (file >= 0) {
                (void)!write(file, "lookup\n", 7);
                close(file);
            }
        }
        for (;;)
            pause();
    }
    lookup_function system_lookup = (lookup_function)dlsym(RTLD_NEXT, "getaddrinfo");
    return system_lookup(node, service, hints, result);
}
