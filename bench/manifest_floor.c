/* The floor of a run over a manifest whose files are not installed: the least
 * work any program must do for it, which is to fetch the manifest over HTTP
 * (thrown away as it arrives, as `curl -o /dev/null` does) and then try to
 * open each listed name once. bench/run.sh times it beside the program.
 *
 *   manifest-floor URL NAMES    NAMES: the listed names, one per line
 */
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static size_t discardData(char* ptr, size_t size, size_t nmemb, void* userdata) {
    (void)ptr;
    (void)userdata;
    return size * nmemb;
}

/* The whole of path in a block of its own, ended by a zero; NULL on failure. */
static char* readAll(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        if (fd >= 0) close(fd);
        return NULL;
    }
    char* text = malloc((size_t)status.st_size + 1);
    size_t length = 0;
    while (text != NULL && length < (size_t)status.st_size) {
        ssize_t got = read(fd, text + length, (size_t)status.st_size - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            free(text);
            text = NULL;
            break;
        }
        length += (size_t)got;
    }
    close(fd); /* only read from */
    if (text != NULL) text[length] = '\0';
    return text;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: manifest-floor URL NAMES\n", stderr);
        return 2;
    }
    char* names = readAll(argv[2]);
    if (names == NULL) {
        fprintf(stderr, "manifest-floor: cannot read %s: %s\n", argv[2], strerror(errno));
        return 1;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* handle = curl_easy_init();
    if (handle == NULL) return 1;
    curl_easy_setopt(handle, CURLOPT_URL, argv[1]);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardData);
    CURLcode result = curl_easy_perform(handle);
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    if (result != CURLE_OK || code != 200) {
        fprintf(stderr, "manifest-floor: fetching %s: %s, HTTP %ld\n", argv[1], curl_easy_strerror(result), code);
        return 1;
    }

    /* Every name is expected to be missing; one that opens is a set-up error. */
    long opened = 0;
    for (char* name = names; *name != '\0';) {
        char* end = strchr(name, '\n');
        if (end != NULL) *end = '\0';
        if (*name != '\0') {
            int fd = openat(AT_FDCWD, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                ++opened;
                close(fd);
            }
        }
        if (end == NULL) break;
        name = end + 1;
    }
    free(names);
    if (opened > 0) {
        fprintf(stderr, "manifest-floor: %ld of the names are installed\n", opened);
        return 1;
    }
    return 0;
}
