/* The raw walker the analysis run is held against: two threads share a stack of folders; each
 * lists a folder with readdir and calls fstatat on every entry (no link followed), summing the
 * sizes of everything that is not a folder and pushing the sub-folders. Prints files and bytes.
 * The least a parallel size walk can do on POSIX: no names kept, no per-folder sums.
 *   kelvaro_walk_c TREE [THREADS] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char** stack;
static size_t depth, room;
static int busy; /* threads holding a folder: the walk ends when none does and the stack is empty */
static long long files, bytes;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

static void push(char* path) {
  if (depth == room) {
    room = room ? room * 2 : 1024;
    stack = realloc(stack, room * sizeof *stack);
  }
  stack[depth++] = path;
}

static void* worker(void* arg) {
  (void)arg;
  long long myFiles = 0, myBytes = 0;
  for (;;) {
    pthread_mutex_lock(&mu);
    while (depth == 0 && busy > 0) pthread_cond_wait(&cv, &mu);
    if (depth == 0) {
      pthread_cond_broadcast(&cv);
      pthread_mutex_unlock(&mu);
      break;
    }
    char* dir = stack[--depth];
    ++busy;
    pthread_mutex_unlock(&mu);

    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    DIR* d = fd >= 0 ? fdopendir(fd) : NULL;
    if (d) {
      struct dirent* e;
      while ((e = readdir(d))) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW)) continue;
        if (S_ISDIR(st.st_mode)) {
          size_t n = strlen(dir), m = strlen(e->d_name);
          char* sub = malloc(n + m + 2);
          memcpy(sub, dir, n);
          sub[n] = '/';
          memcpy(sub + n + 1, e->d_name, m + 1);
          pthread_mutex_lock(&mu);
          push(sub);
          pthread_cond_signal(&cv);
          pthread_mutex_unlock(&mu);
        } else {
          ++myFiles;
          myBytes += st.st_size;
        }
      }
      closedir(d);
    } else if (fd >= 0) {
      close(fd);
    }
    free(dir);
    pthread_mutex_lock(&mu);
    --busy;
    if (depth == 0 && busy == 0) pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mu);
  }
  pthread_mutex_lock(&mu);
  files += myFiles;
  bytes += myBytes;
  pthread_mutex_unlock(&mu);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kelvaro_walk_c TREE [THREADS]\n");
    return 2;
  }
  int n = argc > 2 ? atoi(argv[2]) : 2;
  if (n < 1) n = 1;
  push(strdup(argv[1]));
  pthread_t* t = calloc((size_t)n, sizeof *t);
  for (int i = 0; i < n; ++i) pthread_create(&t[i], NULL, worker, NULL);
  for (int i = 0; i < n; ++i) pthread_join(t[i], NULL);
  printf("%lld files, %lld bytes\n", files, bytes);
  return 0;
}
