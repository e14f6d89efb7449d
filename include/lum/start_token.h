/*
 * lum/start_token.h - the start token that the LUM launcher hands to the game.
 *
 * Header only, C99 (compiles as C and as C++), no dependency beyond the C library and
 * the system: POSIX shared memory on Linux, kernel32 and advapi32 on Windows (MinGW links
 * both by default; with MSVC the header asks for advapi32.lib itself). Included before
 * any system header in strict ISO C mode, it asks for POSIX.1-2008 itself.
 *
 * When LUM starts the game it passes "--lum-start NAME" (and "--offline" for an offline
 * start). NAME names a 64-byte block of shared memory that LUM created for this one
 * start: sixteen unsigned 32-bit words in little-endian order,
 *
 *   word 0  Magic        0x4C554D31 (the bytes "1MUL")         written by LUM
 *   word 1  LauncherPid  LUM's process id                      written by LUM
 *   word 2  GamePid      the game's process id; may still be 0 written by LUM, shortly
 *                        when the game first looks                after the game started
 *   word 3  GameAck      set to non-zero by the game once it has taken over
 *   words 4 to 15        reserved, zero
 *
 * LUM waits up to 5 seconds for GameAck; when it comes, LUM hides itself while the game
 * runs. When the game process ends, LUM comes back and removes the block.
 *
 * Names: on Windows NAME is "Local\Lumenfall.Start.<launcher pid>.<32 hex digits>" (a
 * file mapping in the logon's local namespace). POSIX shared memory names are
 * machine-wide, so on Linux the user's effective id takes the place of "Local\":
 * NAME is "/u<uid>.Lumenfall.Start.<launcher pid>.<32 hex digits>", an object created
 * exclusively with mode 0600. lum_start_token_open refuses a NAME of another user, an
 * object that another user owns (somebody could create a name first: on Windows the
 * mapping's owner must be this process's user) and a block whose
 * Magic or LauncherPid is wrong. LauncherPid must be the game's parent process: start
 * the game program itself, not through a wrapper that stays in between.
 *
 * Usage:
 *
 *   int main(int argc, char **argv) {
 *     lum_start_token token;
 *     lum_start_token_status s = lum_start_token_open_from_args(argc, argv, &token);
 *     if (s == LUM_START_TOKEN_OK) {
 *       ... create the window, load what the first frame needs ...
 *       lum_start_token_acknowledge(&token);
 *       lum_start_token_close(&token);
 *     } else {
 *       fprintf(stderr, "start token: %s\n", lum_start_token_status_text(s));
 *     }
 *     int offline = lum_start_token_offline(argc, argv);
 *     ...
 *   }
 *
 * Every function is for one thread at a time per token. Nothing allocates.
 */
#ifndef LUM_START_TOKEN_H
#define LUM_START_TOKEN_H

#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE) && !defined(_XOPEN_SOURCE) && \
    !defined(_GNU_SOURCE) && !defined(_DEFAULT_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

/* Names that begin with lumst_ or LUMST_ are internal. The casts read as C and as C++
 * (where old-style casts draw warnings). */
#ifdef __cplusplus
#define LUMST_FROM_VOID(type, pointer) static_cast<type>(pointer)
#define LUMST_NUMBER(type, value) static_cast<type>(value)
#define LUMST_POINTER(type, pointer) reinterpret_cast<type>(pointer)
#else
#define LUMST_FROM_VOID(type, pointer) ((type)(pointer))
#define LUMST_NUMBER(type, value) ((type)(value))
#define LUMST_POINTER(type, pointer) ((type)(pointer))
#endif
#define LUMST_U32(value) LUMST_NUMBER(uint32_t, value)
#if defined(__cplusplus) && __cplusplus >= 201103L
#define LUMST_NULL nullptr
#else
#define LUMST_NULL NULL
#endif

#define LUM_START_TOKEN_ARGUMENT "--lum-start"
#define LUM_START_TOKEN_OFFLINE_ARGUMENT "--offline"
#define LUM_START_TOKEN_SIZE 64
#define LUM_START_TOKEN_MAGIC 0x4C554D31u
#define LUM_START_TOKEN_WORD_MAGIC 0
#define LUM_START_TOKEN_WORD_LAUNCHER_PID 1
#define LUM_START_TOKEN_WORD_GAME_PID 2
#define LUM_START_TOKEN_WORD_GAME_ACK 3

#ifdef _WIN32
#define LUM_START_TOKEN_NAME_PREFIX "Local\\Lumenfall.Start."
#else
#define LUM_START_TOKEN_NAME_PREFIX_FORMAT "/u%lu.Lumenfall.Start."
#endif

typedef enum lum_start_token_status {
  LUM_START_TOKEN_OK = 0,
  LUM_START_TOKEN_ABSENT,         /* no "--lum-start NAME" on the command line */
  LUM_START_TOKEN_BAD_NAME,       /* NAME is not a start block name of this user */
  LUM_START_TOKEN_NOT_FOUND,      /* no block of that name (any more) */
  LUM_START_TOKEN_ACCESS_DENIED,  /* the block belongs to another user */
  LUM_START_TOKEN_BAD_BLOCK,      /* not a 64-byte block with the right Magic */
  LUM_START_TOKEN_WRONG_LAUNCHER, /* LauncherPid is not this process's parent */
  LUM_START_TOKEN_SYSTEM_ERROR    /* opening or mapping failed: see errno / GetLastError */
} lum_start_token_status;

typedef struct lum_start_token {
  void *view; /* the mapped 64 bytes, shared with the launcher; NULL when not open */
#ifdef _WIN32
  HANDLE mapping;
#endif
} lum_start_token;

/* NAME after the first "--lum-start" among argv[1..argc-1], or NULL. */
static inline const char *lum_start_token_find(int argc, char *const *argv) {
  int i;
  for (i = 1; i + 1 < argc && argv[i] != LUMST_NULL; ++i) {
    if (strcmp(argv[i], LUM_START_TOKEN_ARGUMENT) == 0) return argv[i + 1];
  }
  return LUMST_NULL;
}

/* 1 when the launcher asked for an offline start ("--offline"), else 0. */
static inline int lum_start_token_offline(int argc, char *const *argv) {
  int i;
  for (i = 1; i < argc && argv[i] != LUMST_NULL; ++i) {
    if (strcmp(argv[i], LUM_START_TOKEN_ARGUMENT) == 0) {
      ++i; /* its NAME is no option */
      continue;
    }
    if (strcmp(argv[i], LUM_START_TOKEN_OFFLINE_ARGUMENT) == 0) return 1;
  }
  return 0;
}

static inline uint32_t lumst_atomic_load(const volatile uint32_t *p) {
#if defined(__GNUC__) || defined(__clang__)
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
#else
  return *p; /* an aligned 32-bit read does not tear */
#endif
}

static inline void lumst_atomic_store(volatile uint32_t *p, uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
#elif defined(_MSC_VER)
  InterlockedExchange(LUMST_POINTER(volatile LONG *, p), LUMST_NUMBER(LONG, v));
#else
  *p = v;
#endif
}

static inline volatile uint32_t *lumst_words(const lum_start_token *token) {
  return LUMST_FROM_VOID(volatile uint32_t *, token->view);
}

/* Word `index` (0 to 15) of an open token, decoded from little-endian; 0 for any other
 * index. */
static inline uint32_t lum_start_token_word(const lum_start_token *token, int index) {
  uint32_t native;
  unsigned char b[4];
  if (token->view == LUMST_NULL || index < 0 || index >= LUM_START_TOKEN_SIZE / 4) {
    return 0;
  }
  native = lumst_atomic_load(lumst_words(token) + index);
  memcpy(b, &native, 4);
  return LUMST_U32(b[0]) | LUMST_U32(b[1]) << 8 | LUMST_U32(b[2]) << 16 | LUMST_U32(b[3]) << 24;
}

/* Releases the mapping; the token may be closed twice. */
static inline void lum_start_token_close(lum_start_token *token) {
  if (token->view == LUMST_NULL) return;
#ifdef _WIN32
  UnmapViewOfFile(token->view);
  CloseHandle(token->mapping);
  token->mapping = LUMST_NULL;
#else
  munmap(token->view, LUM_START_TOKEN_SIZE);
#endif
  token->view = LUMST_NULL;
}

#ifdef _WIN32
static inline DWORD lumst_parent_pid(void) {
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  entry.dwSize = sizeof entry;
  if (Process32FirstW(snapshot, &entry)) {
    do {
      if (entry.th32ProcessID == self) {
        parent = entry.th32ParentProcessID;
        break;
      }
    } while (Process32NextW(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return parent;
}

/* LUM_START_TOKEN_OK when the owner of the kernel object `handle` is this process's
 * user. The buffers hold the largest SID; nothing is allocated. */
static inline lum_start_token_status lumst_owned_by_this_user(HANDLE handle) {
  union {
    TOKEN_USER user;
    unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } me;
  union {
    SECURITY_DESCRIPTOR_RELATIVE header;
    unsigned char bytes[sizeof(SECURITY_DESCRIPTOR_RELATIVE) + SECURITY_MAX_SID_SIZE];
  } descriptor;
  HANDLE token;
  DWORD size = 0;
  BOOL got, defaulted = FALSE;
  PSID owner = LUMST_NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  got = GetTokenInformation(token, TokenUser, &me, sizeof me, &size);
  if (!got) {
    DWORD e = GetLastError();
    CloseHandle(token);
    SetLastError(e);
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  CloseHandle(token);
  if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, &descriptor,
                               sizeof descriptor, &size) ||
      !GetSecurityDescriptorOwner(&descriptor, &owner, &defaulted)) {
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  if (owner == LUMST_NULL || !EqualSid(owner, me.user.User.Sid)) {
    return LUM_START_TOKEN_ACCESS_DENIED;
  }
  return LUM_START_TOKEN_OK;
}

static inline lum_start_token_status lumst_map(const char *name,
                                                          lum_start_token *token) {
  WCHAR wide[MAX_PATH];
  HANDLE mapping;
  void *view;
  lum_start_token_status status;
  size_t length = strlen(name);
  size_t prefix = strlen(LUM_START_TOKEN_NAME_PREFIX);
  if (length <= prefix || length >= MAX_PATH ||
      strncmp(name, LUM_START_TOKEN_NAME_PREFIX, prefix) != 0 ||
      strchr(name + prefix, '\\') != LUMST_NULL || /* one name, as on Linux: no path */
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, MAX_PATH) == 0) {
    return LUM_START_TOKEN_BAD_NAME;
  }
  mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, wide);
  if (mapping == LUMST_NULL) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return LUM_START_TOKEN_NOT_FOUND;
    if (e == ERROR_ACCESS_DENIED) return LUM_START_TOKEN_ACCESS_DENIED;
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  /* The launcher's descriptor keeps other users out; this keeps out a mapping that
   * another user created first under the name, with a descriptor of their choosing. */
  status = lumst_owned_by_this_user(mapping);
  if (status != LUM_START_TOKEN_OK) {
    DWORD e = GetLastError();
    CloseHandle(mapping);
    SetLastError(e);
    return status;
  }
  view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, LUM_START_TOKEN_SIZE);
  if (view == LUMST_NULL) {
    DWORD e = GetLastError();
    CloseHandle(mapping);
    SetLastError(e);
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  token->view = view;
  token->mapping = mapping;
  return LUM_START_TOKEN_OK;
}

static inline uint32_t lumst_parent(void) {
  return LUMST_U32(lumst_parent_pid());
}
#else
static inline lum_start_token_status lumst_map(const char *name,
                                                          lum_start_token *token) {
  char prefix[64];
  size_t prefix_length, length = strlen(name);
  struct stat st;
  void *view;
  int fd;
  snprintf(prefix, sizeof prefix, LUM_START_TOKEN_NAME_PREFIX_FORMAT,
           LUMST_NUMBER(unsigned long, geteuid()));
  prefix_length = strlen(prefix);
  if (length <= prefix_length || length > 255 || strncmp(name, prefix, prefix_length) != 0 ||
      strchr(name + 1, '/') != LUMST_NULL) {
    return LUM_START_TOKEN_BAD_NAME;
  }
  /* Never creates; the C library does not follow a link here. */
  fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) {
    if (errno == ENOENT) return LUM_START_TOKEN_NOT_FOUND;
    if (errno == EACCES || errno == EPERM) return LUM_START_TOKEN_ACCESS_DENIED;
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  /* Mode 0600 keeps other users out; this keeps out a block another user made first. */
  if (st.st_uid != geteuid()) {
    close(fd);
    return LUM_START_TOKEN_ACCESS_DENIED;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != LUMST_NUMBER(off_t, LUM_START_TOKEN_SIZE)) {
    close(fd);
    return LUM_START_TOKEN_BAD_BLOCK;
  }
  view = mmap(LUMST_NULL, LUM_START_TOKEN_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED,
              fd, 0);
  if (view == MAP_FAILED) {
    int e = errno;
    close(fd);
    errno = e;
    return LUM_START_TOKEN_SYSTEM_ERROR;
  }
  close(fd); /* the mapping stays */
  token->view = view;
  return LUM_START_TOKEN_OK;
}

static inline uint32_t lumst_parent(void) {
  return LUMST_U32(getppid());
}
#endif

/* Opens the block NAME and checks Magic and LauncherPid. On success the token is open
 * until lum_start_token_close; on any other status it is closed. */
static inline lum_start_token_status lum_start_token_open(const char *name,
                                                          lum_start_token *token) {
  lum_start_token_status status;
  token->view = LUMST_NULL;
#ifdef _WIN32
  token->mapping = LUMST_NULL;
#endif
  if (name == LUMST_NULL) return LUM_START_TOKEN_ABSENT;
  status = lumst_map(name, token);
  if (status != LUM_START_TOKEN_OK) return status;
  if (lum_start_token_word(token, LUM_START_TOKEN_WORD_MAGIC) != LUM_START_TOKEN_MAGIC) {
    status = LUM_START_TOKEN_BAD_BLOCK;
  } else if (lum_start_token_word(token, LUM_START_TOKEN_WORD_LAUNCHER_PID) !=
             lumst_parent()) {
    status = LUM_START_TOKEN_WRONG_LAUNCHER;
  }
  if (status != LUM_START_TOKEN_OK) lum_start_token_close(token);
  return status;
}

/* lum_start_token_open with the NAME from the command line. */
static inline lum_start_token_status lum_start_token_open_from_args(int argc, char *const *argv,
                                                                    lum_start_token *token) {
  return lum_start_token_open(lum_start_token_find(argc, argv), token);
}

/* Tells the launcher that the game has taken over (sets GameAck). */
static inline void lum_start_token_acknowledge(lum_start_token *token) {
  /* 1 in little-endian order, whatever the byte order of this machine. */
  static const unsigned char one[4] = {1, 0, 0, 0};
  uint32_t value;
  if (token->view == LUMST_NULL) return;
  memcpy(&value, one, 4);
  lumst_atomic_store(lumst_words(token) + LUM_START_TOKEN_WORD_GAME_ACK,
                                value);
}

static inline const char *lum_start_token_status_text(lum_start_token_status status) {
  switch (status) {
    case LUM_START_TOKEN_OK: return "ok";
    case LUM_START_TOKEN_ABSENT: return "no start token on the command line";
    case LUM_START_TOKEN_BAD_NAME: return "not a start token name of this user";
    case LUM_START_TOKEN_NOT_FOUND: return "start token not found";
    case LUM_START_TOKEN_ACCESS_DENIED: return "start token belongs to another user";
    case LUM_START_TOKEN_BAD_BLOCK: return "not a start token block";
    case LUM_START_TOKEN_WRONG_LAUNCHER: return "start token of another launcher";
    case LUM_START_TOKEN_SYSTEM_ERROR: return "start token could not be opened";
  }
  return "unknown status";
}

#endif /* LUM_START_TOKEN_H */
