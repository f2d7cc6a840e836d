/* libHostBridge seen from C: the library is loaded with dlopen, its entry
 * points found with dlsym, and each is called as a C program would. Exits
 * with 1 (after naming every mismatch) when any answer is wrong. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*WritePortFn)(const char*, const char*);
typedef char* (*CopyContainerFn)(const char*);

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "mismatch: %s\n", what);
    ++failures;
  }
}

/* out = a followed by b; a path too long for the buffer ends the test. */
static void join(char out[256], const char* a, const char* b) {
  if (snprintf(out, 256, "%s%s", a, b) >= 256) {
    fprintf(stderr, "path too long: %s%s\n", a, b);
    exit(2);
  }
}

static void readFile(const char* path, char* buf, size_t size) {
  FILE* f = fopen(path, "rb");
  size_t n = 0;
  if (f != NULL) {
    n = fread(buf, 1, size - 1, f);
    fclose(f);
  }
  buf[n] = '\0';
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* Object and function pointers share a representation on POSIX systems. */
  WritePortFn writePort;
  CopyContainerFn copyContainer;
  void* sym = dlsym(lib, "HostBridgeWritePort");
  memcpy(&writePort, &sym, sizeof writePort);
  sym = dlsym(lib, "CopyAppGroupContainerPath");
  memcpy(&copyContainer, &sym, sizeof copyContainer);
  if (writePort == NULL || copyContainer == NULL) {
    fprintf(stderr, "an entry point is missing\n");
    return 1;
  }

  char dir[] = "/tmp/host-bridge-c-XXXXXX";
  if (mkdtemp(dir) == NULL) return 1;
  char data[256], korvid[256], containers[256], group[256], file[256], url[256], missingFile[256],
      missingURL[256], logSocket[256];
  char content[64];
  join(data, dir, "/data");
  join(korvid, data, "/korvid");
  join(containers, korvid, "/group-containers");
  join(group, containers, "/group.com.korvid.quenta");
  join(file, dir, "/port.json");
  join(url, "file://", file);
  join(missingFile, dir, "/missing/port.json");
  join(missingURL, "file://", missingFile);
  join(logSocket, dir, "/no-log.sock");
  setenv("XDG_DATA_HOME", data, 1);
  setenv("HOSTBRIDGE_TEST_LOG_SOCKET", logSocket, 1);

  check(copyContainer(NULL) == NULL, "a null group gives null");
  check(copyContainer("group.com.korvid.quenta") == NULL, "a group never set up gives null");
  mkdir(data, 0700);
  mkdir(korvid, 0700);
  mkdir(containers, 0700);
  mkdir(group, 0700);
  char* path = copyContainer("group.com.korvid.quenta");
  check(path != NULL && strcmp(path, group) == 0, "a set-up group gives its folder");
  free(path);
  check(copyContainer("..") == NULL, "\"..\" gives null");

  check(writePort("8080", url) == 0, "writing the port file succeeds");
  readFile(file, content, sizeof content);
  check(strcmp(content, "{\"Port\":\"8080\"}") == 0, "the port file holds {\"Port\":\"8080\"}");
  check(writePort("8080", missingURL) == 1, "a missing folder gives 1");

  unlink(file);
  rmdir(group);
  rmdir(containers);
  rmdir(korvid);
  rmdir(data);
  rmdir(dir);
  dlclose(lib);
  return failures == 0 ? 0 : 1;
}
