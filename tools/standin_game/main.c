/*
 * The stand-in game: a small "Lumenfall.exe" for the tests and the demo. It takes the
 * start token the way a real game does (lum/start_token.h), carries the version marker
 * that the launcher reads out of the game program, and can show a small window.
 *
 * Knobs, all from the environment:
 *   LUM_STANDIN_ACK_DELAY_MS  wait this long after the start before acknowledging (0)
 *   LUM_STANDIN_NO_ACK        non-empty and not "0": never acknowledge
 *   LUM_STANDIN_RUN_MS        run this long after acknowledging (0; with a window: until
 *                             the window is closed, or this long when set)
 *   LUM_STANDIN_EXIT_CODE     the exit code (0)
 *   LUM_STANDIN_REPORT        append what it saw to this file, as key=value lines that
 *                             start with pid=: its argv, working folder, the path of
 *                             its program file as the system names it (module=), the
 *                             token's status and the block as it was before the
 *                             acknowledgement
 *   LUM_STANDIN_WINDOW        non-empty and not "0" (or the argument "--window"): show a
 *                             window, acknowledge once it is up, end when it is closed
 * "--version" alone prints the version and exits.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef LUM_STANDIN_SDL_WINDOW
#define SDL_MAIN_HANDLED /* our own main, on every platform */
#include <SDL.h>
#endif

#include "lum/start_token.h"

#ifndef LUM_STANDIN_GAME_VERSION
#error "LUM_STANDIN_GAME_VERSION must be set by the build"
#endif

/* The launcher finds the version in the executable's bytes: the marker, the version and
 * the terminating NUL, which ends the version. Kept even if nothing referred to it. */
#define MARKER_LENGTH 25
__attribute__((used)) static const char version_marker[] =
    "LUMENFALL_CLIENT_VERSION=" LUM_STANDIN_GAME_VERSION;

static long env_number(const char *name, long fallback) {
  const char *v = getenv(name);
  char *end;
  long n;
  if (v == NULL || *v == '\0') return fallback;
  errno = 0;
  n = strtol(v, &end, 10);
  if (errno != 0 || *end != '\0') return fallback;
  return n;
}

static int env_flag(const char *name) {
  const char *v = getenv(name);
  return v != NULL && *v != '\0' && strcmp(v, "0") != 0;
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void sleep_ms(long long ms) {
  struct timespec t;
  if (ms <= 0) return;
  t.tv_sec = (time_t)(ms / 1000);
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

#ifdef LUM_STANDIN_SDL_WINDOW
struct window {
  SDL_Window *window;
  SDL_Renderer *renderer;
};

static void draw(struct window *w) {
  int width, height, y;
  SDL_GetRendererOutputSize(w->renderer, &width, &height);
  for (y = 0; y < height; ++y) {
    int shade = 40 + 120 * y / (height > 0 ? height : 1);
    SDL_SetRenderDrawColor(w->renderer, 20, (Uint8)(shade / 2), (Uint8)shade, 255);
    SDL_RenderDrawLine(w->renderer, 0, y, width, y);
  }
  {
    SDL_Rect ground = {0, height * 3 / 4, width, height - height * 3 / 4};
    SDL_Rect lantern = {width / 2 - 12, height / 2 - 12, 24, 24};
    SDL_SetRenderDrawColor(w->renderer, 30, 60, 30, 255);
    SDL_RenderFillRect(w->renderer, &ground);
    SDL_SetRenderDrawColor(w->renderer, 250, 200, 80, 255);
    SDL_RenderFillRect(w->renderer, &lantern);
  }
  SDL_RenderPresent(w->renderer);
}

/* 1 with a window shown; 0 with *error set. */
static int open_window(struct window *w, const char **error) {
  w->window = NULL;
  w->renderer = NULL;
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    *error = SDL_GetError();
    return 0;
  }
  w->window = SDL_CreateWindow("Lumenfall (stand-in)", SDL_WINDOWPOS_CENTERED,
                               SDL_WINDOWPOS_CENTERED, 640, 360, SDL_WINDOW_SHOWN);
  if (w->window != NULL) w->renderer = SDL_CreateRenderer(w->window, -1, 0);
  if (w->renderer == NULL) {
    *error = SDL_GetError();
    if (w->window != NULL) SDL_DestroyWindow(w->window);
    SDL_Quit();
    return 0;
  }
  draw(w);
  return 1;
}

/* Until the window is closed, or until `deadline` (ms, when >= 0). */
static void run_window(struct window *w, long long deadline) {
  for (;;) {
    SDL_Event e;
    int timeout = 250;
    if (deadline >= 0) {
      long long left = deadline - now_ms();
      if (left <= 0) break;
      if (left < timeout) timeout = (int)left;
    }
    if (!SDL_WaitEventTimeout(&e, timeout)) continue;
    if (e.type == SDL_QUIT) break;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) break;
    if (e.type == SDL_WINDOWEVENT && (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                      e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
      draw(w);
    }
  }
  SDL_DestroyRenderer(w->renderer);
  SDL_DestroyWindow(w->window);
  SDL_Quit();
}

#else
struct window {
  int unused;
};

/* This build has no window system. */
static int open_window(struct window *w, const char **error) {
  (void)w;
  *error = "this build has no window";
  return 0;
}

static void run_window(struct window *w, long long deadline) {
  (void)w;
  (void)deadline;
}
#endif

struct sight {
  lum_start_token_status status;
  unsigned char block[LUM_START_TOKEN_SIZE];
  uint32_t words[4];
  int acknowledged;
  const char *window;
};

/* The program file's path as the system names it (GetModuleFileName on Windows, in
 * UTF-8; /proc/self/exe elsewhere): what a game that looks for its own folder finds. */
static void module_path(char *out, size_t size) {
#ifdef _WIN32
  wchar_t wide[8192];
  DWORD n = GetModuleFileNameW(NULL, wide, (DWORD)(sizeof wide / sizeof wide[0]));
  int bytes = n > 0 && n < sizeof wide / sizeof wide[0]
                  ? WideCharToMultiByte(CP_UTF8, 0, wide, (int)n, out, (int)size - 1, NULL, NULL)
                  : 0;
  out[bytes > 0 ? bytes : 0] = '\0';
  if (bytes <= 0) snprintf(out, size, "?");
#else
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  out[n > 0 ? n : 0] = '\0';
  if (n <= 0) snprintf(out, size, "?");
#endif
}

static void write_report(const char *path, int argc, char **argv, const struct sight *s) {
  char module[3 * 8192];
  char cwd[4096];
  FILE *f;
  int i;
  if (path == NULL || *path == '\0') return;
  f = fopen(path, "ab"); /* the lines end in "\n" on every platform */
  if (f == NULL) return;
  /* One write at the close, so reports of games running side by side do not mix. */
  setvbuf(f, NULL, _IOFBF, 1 << 16);
#ifdef _WIN32
  fprintf(f, "pid=%ld\nparent=%ld\nargc=%d\n", (long)getpid(), (long)lumst_parent_pid(), argc);
#else
  fprintf(f, "pid=%ld\nparent=%ld\nargc=%d\n", (long)getpid(), (long)getppid(), argc);
#endif
  for (i = 0; i < argc; ++i) fprintf(f, "arg%d=%s\n", i, argv[i]);
  fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : "?");
  module_path(module, sizeof module);
  fprintf(f, "module=%s\n", module);
  fprintf(f, "offline=%d\n", lum_start_token_offline(argc, argv));
  fprintf(f, "token=%s\n", lum_start_token_status_text(s->status));
  if (s->status == LUM_START_TOKEN_OK) {
    fprintf(f, "magic=%08lx\nlauncher_pid=%lu\ngame_pid=%lu\nack_before=%lu\nblock=",
            (unsigned long)s->words[0], (unsigned long)s->words[1], (unsigned long)s->words[2],
            (unsigned long)s->words[3]);
    for (i = 0; i < LUM_START_TOKEN_SIZE; ++i) fprintf(f, "%02x", s->block[i]);
    fprintf(f, "\n");
  }
  fprintf(f, "acknowledged=%d\nwindow=%s\nend=1\n", s->acknowledged, s->window);
  fclose(f);
}

static int wants_window(int argc, char **argv) {
  int i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--window") == 0) return 1;
  }
  return env_flag("LUM_STANDIN_WINDOW");
}

int main(int argc, char **argv) {
  long long started = now_ms();
  long ack_delay = env_number("LUM_STANDIN_ACK_DELAY_MS", 0);
  long run_ms = env_number("LUM_STANDIN_RUN_MS", -1);
  int exit_code = (int)env_number("LUM_STANDIN_EXIT_CODE", 0);
  struct sight s;
  struct window w;
  int shown = 0;
  lum_start_token token;
  const char *window_error = "";
  int i;

  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s\n", version_marker + MARKER_LENGTH);
    return 0;
  }

  memset(&s, 0, sizeof s);
  s.window = "none";
  s.status = lum_start_token_open_from_args(argc, argv, &token);
  if (wants_window(argc, argv)) {
    shown = open_window(&w, &window_error);
    s.window = shown ? "shown" : "failed";
  }
  if (s.status == LUM_START_TOKEN_OK) {
    sleep_ms(started + ack_delay - now_ms());
    memcpy(s.block, token.view, LUM_START_TOKEN_SIZE);
    for (i = 0; i < 4; ++i) s.words[i] = lum_start_token_word(&token, i);
    if (!env_flag("LUM_STANDIN_NO_ACK")) {
      lum_start_token_acknowledge(&token);
      s.acknowledged = 1;
    }
    lum_start_token_close(&token);
  }
  write_report(getenv("LUM_STANDIN_REPORT"), argc, argv, &s);
  if (!shown && *window_error != '\0') fprintf(stderr, "no window: %s\n", window_error);

  if (shown) {
    run_window(&w, run_ms >= 0 ? now_ms() + run_ms : -1);
  } else if (run_ms > 0) {
    sleep_ms(run_ms);
  }
  return exit_code;
}
