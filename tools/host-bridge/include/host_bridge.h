/* libHostBridge's C interface: writing a port file and finding the container
 * folder of an application group. Every entry point is safe to call from C;
 * nothing is thrown across it. */
#ifndef HOST_BRIDGE_H
#define HOST_BRIDGE_H

#define HOSTBRIDGE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Writes {"Port":"<port>"} (the port as a JSON string, UTF-8, no newline)
 * to the file named by fileURL ("file:///folder/name", percent-encoded),
 * replacing the file atomically: a reader sees the old content or the new,
 * and the old content stays when the write fails. Returns 0 on success and
 * 1 on failure, which is also recorded as an error entry in the system log. */
HOSTBRIDGE_API int HostBridgeWritePort(const char* port, const char* fileURL);

/* The folder of the application group groupID as a newly allocated text the
 * caller frees with free(), or NULL when groupID is NULL, is not a single
 * path segment, or the group has no container folder. */
HOSTBRIDGE_API char* CopyAppGroupContainerPath(const char* groupID);

#ifdef __cplusplus
}
#endif

#endif /* HOST_BRIDGE_H */
