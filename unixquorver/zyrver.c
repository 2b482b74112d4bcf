/*
 * zyrver - report the version label stamped into executables and libraries.
 *
 *   zyrver [-d directory] [-r] [-h] [file]
 *
 * Walks a file or a directory, picks the files that can carry a label
 * (executables, .a, .so and .sl libraries, or quorver.h in header mode), finds
 * the first "QuorVerLabel=" in each and prints it with the file's modification
 * time and size.  Always exits with status 0.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "stdfds.h"

#define LABEL_TEXT "QuorVerLabel="
#define LABEL_LEN (sizeof(LABEL_TEXT) - 1)
#define CHUNK_SIZE 511 /* bytes read per chunk */
#define VALUE_MAX 511  /* characters kept of a label value */

char *dir = NULL;    /* file or directory to check; NULL = current directory */
int recursive = 0;   /* descend into subdirectories */
int checkheader = 0; /* check ./quorver.h */

static int first_call = 1; /* the top directory has not been listed yet */

static const char USAGE_RECURSIVE[] = "Usage: quorver [-d directory] [-r]\n";
static const char USAGE_DIRECTORY[] = "Usage: quorver [-d directory] \n";
static const char USAGE_FULL[] =
    "usage: zyrver [-d directory] [-r] [file]\n"
    "       zyrver -h\n"
    "Lists the version labels (QuorVerLabel=) stamped into the executables and\n"
    "libraries (.a, .so, .sl) of a file or directory (default: the current one);\n"
    "-r descends into subdirectories; -h checks ./quorver.h instead.\n";

int get_command_ln_args(int argc, char **argv);
void check_dir_tree(const char *path);
void check_file(const char *path);
void check_it(const char *path);

/* Cuts text at its last occurrence of c, when there is one. */
static void cut_at_last(char *text, int c)
{
    char *p = strrchr(text, c);
    if (p)
        *p = '\0';
}

/* Replaces the last occurrence of c in text by '_', when there is one. */
static void replace_last(char *text, int c)
{
    char *p = strrchr(text, c);
    if (p)
        *p = '_';
}

/*
 * Finds the first label of an open file.  The file is scanned byte by byte as
 * read, so a label after NUL bytes of the same chunk is found, and a label
 * split between two chunks is matched across them.  The value runs to the end
 * of its line or text (a line feed or a NUL byte).  Returns 1 when a label was
 * found and its value stored in value (at most VALUE_MAX characters).
 */
static int find_label(FILE *fp, char *value)
{
    unsigned char chunk[CHUNK_SIZE];
    size_t matched = 0;
    size_t len = 0;
    int in_value = 0;
    size_t got;

    while ((got = fread(chunk, 1, sizeof(chunk), fp)) > 0) {
        for (size_t i = 0; i < got; i++) {
            unsigned char c = chunk[i];
            if (in_value) {
                if (c == '\n' || c == '\0') {
                    value[len] = '\0';
                    return 1;
                }
                if (len < VALUE_MAX)
                    value[len++] = (char)c;
                continue;
            }
            if (c == (unsigned char)LABEL_TEXT[matched]) {
                if (++matched == LABEL_LEN) {
                    in_value = 1;
                    len = 0;
                }
            } else {
                /* "Q" occurs only at the start of the label, so a broken match
                   can only restart on this very character. */
                matched = (c == (unsigned char)LABEL_TEXT[0]) ? 1 : 0;
            }
        }
    }
    if (in_value) {
        value[len] = '\0';
        return 1;
    }
    return 0;
}

/* Opens a file for reading without waiting: a FIFO without a writer would
   hold the open (and its read) for ever.  -1 with errno when it cannot. */
static int open_now(const char *path)
{
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void check_it(const char *path)
{
    char value[VALUE_MAX + 1];
    int fd = open_now(path);
    if (fd < 0) {
        printf("cannot open %s\n err=%d\n", path, errno);
        return;
    }
    struct stat st;
    int have_stat = fstat(fd, &st) == 0;
    /* Only regular files carry a label: a FIFO, device or socket of a
       library's name is not read (a device could be read without end). */
    FILE *fp = have_stat && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : NULL;
    if (!fp) {
        close(fd);
        return;
    }
    int found = find_label(fp, value);
    fclose(fp);
    if (!found)
        return;

    cut_at_last(value, '"');
    if (checkheader) {
        replace_last(value, '(');
        replace_last(value, ')');
        if (value[0] == '\0')
            printf("-->\tUnknown version\t <--\n");
        else
            printf("%s\n", value);
        return;
    }

    char when[64] = "";
    long long size = 0;
    if (have_stat) {
        time_t mtime = st.st_mtime;
        if (ctime_r(&mtime, when) == NULL)
            when[0] = '\0';
        cut_at_last(when, '\n');
        size = (long long)st.st_size;
    }
    printf("%s\n", path);
    printf("-->\t%s\t <--", value);
    printf(" %s ", when);
    printf("- %lld bytes", size);
    printf("\n");
}

void check_file(const char *path)
{
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char *dot = strrchr(name, '.');

    int wanted = access(path, X_OK) == 0;
    if (!wanted && dot)
        wanted = strncmp(dot, ".a", 2) == 0 || strncmp(dot, ".so", 3) == 0 || strncmp(dot, ".sl", 3) == 0;
    if (!wanted && checkheader)
        wanted = strcmp(name, "quorver.h") == 0;
    if (wanted)
        check_it(path);
}

void check_dir_tree(const char *path)
{
    char *cwd = NULL;
    if (!path) {
        cwd = getcwd(NULL, 0);
        if (!cwd) {
            printf("Cannot read DIR %s\n", ".");
            return;
        }
        path = cwd;
    }

    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        check_file(path);
        free(cwd);
        return;
    }
    if (!first_call && !recursive) {
        free(cwd);
        return;
    }
    first_call = 0;

    DIR *dp = opendir(path);
    if (!dp) {
        printf("Cannot read DIR %s\n", path);
        free(cwd);
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(dp)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        /* Paths are built to their full length; nothing is cut. */
        size_t need = strlen(path) + 1 + strlen(entry->d_name) + 1;
        char *child = malloc(need);
        if (!child)
            continue;
        snprintf(child, need, "%s/%s", path, entry->d_name);
        check_dir_tree(child);
        free(child);
    }
    closedir(dp);
    free(cwd);
}

int get_command_ln_args(int argc, char **argv)
{
    int options = 0;
    int c;
    struct stat st;
    FILE *fp;

    opterr = 0;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-?") == 0) {
            printf("%s", USAGE_FULL);
            return 0;
        }
    while ((c = getopt(argc, argv, ":rhd:")) != -1) {
        options++;
        switch (c) {
        case 'd':
            if (optarg[0] == '-' || strcmp(optarg, "help") == 0) {
                printf("%s", USAGE_DIRECTORY);
                return 0;
            }
            if (lstat(optarg, &st) != 0 || !S_ISDIR(st.st_mode)) {
                printf("Directory %s does not exist\n", optarg);
                return 0;
            }
            dir = optarg;
            break;
        case 'r':
            recursive = 1;
            break;
        case 'h':
            checkheader = 1;
            dir = "./quorver.h";
            fp = fopen(dir, "r");
            if (!fp) {
                printf("Filedoesnotexist\n");
                printf("%s", USAGE_FULL);
                return 0;
            }
            fclose(fp);
            break;
        case ':':
            printf("Missing argument detected\n");
            printf("%s", USAGE_RECURSIVE);
            return 0;
        default:
            printf("%s", USAGE_RECURSIVE);
            return 0;
        }
    }

    if (options > 0 || argc != 2)
        return 1;
    if (strcmp(argv[1], "help") == 0) {
        printf("%s", USAGE_RECURSIVE);
        return 0;
    }
    if (argv[1][0] != '\0' && argv[1][1] == '-')
        return 1;
    int fd = open_now(argv[1]);
    if (fd < 0) {
        printf("File %s does not exist\n", argv[1]);
        return 0;
    }
    close(fd);
    dir = argv[1];
    return 1;
}

int main(int argc, char **argv)
{
    holdStandardDescriptors();
    if (get_command_ln_args(argc, argv) == 1)
        check_dir_tree(dir);
    fflush(stdout);
    exit(0);
}
