// A library that tests load first (LD_PRELOAD) to make this kernel behave as
// an older or more limited one does where the engine depends on it, so that
// the paths the engine takes there run here too:
//
//   TAMSOR_TEST_REFUSE_WIPEONFORK=1   madvise(MADV_WIPEONFORK) fails with
//                                     EINVAL, as before Linux 4.14 and in
//                                     sandboxes that do not implement it
//   TAMSOR_TEST_REFUSE_TIMERS=1       timer_create fails with EAGAIN, as
//                                     past a process's limit of timers
//   TAMSOR_TEST_HOLD_WIPEONFORK_MS=N  madvise(MADV_WIPEONFORK) first sleeps
//                                     N ms: whoever makes the process
//                                     identity's state is held inside it
//   TAMSOR_TEST_REFUSE_OFD_LOCKS=1    fcntl with F_OFD_GETLK, F_OFD_SETLK
//                                     or F_OFD_SETLKW fails with EINVAL, as
//                                     before Linux 3.15 and in sandboxes
//                                     that do not implement them; =EPERM
//                                     or =ENOSYS fails them so, as a
//                                     sandbox that filters the commands
//   TAMSOR_TEST_REFUSE_THREADS=1      pthread_create fails with EAGAIN, as
//                                     past a limit of the user's processes
//
// It is never built with a sanitizer, so that it loads beside any build.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool asked(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

}  // namespace

extern "C" int madvise(void* address, size_t length, int advice) {
  if (advice == MADV_WIPEONFORK) {
    if (const char* hold = std::getenv("TAMSOR_TEST_HOLD_WIPEONFORK_MS")) {
      const long ms = std::atol(hold);
      const timespec held{ms / 1000, (ms % 1000) * 1000000};
      ::nanosleep(&held, nullptr);
    }
    if (asked("TAMSOR_TEST_REFUSE_WIPEONFORK")) {
      errno = EINVAL;
      return -1;
    }
  }
  return int(::syscall(SYS_madvise, address, length, advice));
}

// fcntl's third argument is an int or a pointer, passed the same way: it is
// handed on as the word it came in. fcntl64 is the name that callers built
// with 64-bit file offsets reach.
namespace {

using Fcntl = int (*)(int, int, ...);

// The error the open-file-description lock commands fail with; 0 to let
// them through.
int open_file_lock_refusal() {
  if (!asked("TAMSOR_TEST_REFUSE_OFD_LOCKS")) return 0;
  const char* value = std::getenv("TAMSOR_TEST_REFUSE_OFD_LOCKS");
  if (std::strcmp(value, "EPERM") == 0) return EPERM;
  if (std::strcmp(value, "ENOSYS") == 0) return ENOSYS;
  return EINVAL;
}

int refused_or_fcntl(const char* name, int fd, int command, void* argument) {
  if (command == F_OFD_GETLK || command == F_OFD_SETLK || command == F_OFD_SETLKW) {
    if (const int refusal = open_file_lock_refusal(); refusal != 0) {
      errno = refusal;
      return -1;
    }
  }
  auto real = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, name));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, command, argument);
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return refused_or_fcntl("fcntl", fd, command, argument);
}

extern "C" int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return refused_or_fcntl("fcntl64", fd, command, argument);
}

// timer_create has two versions in the C library, one code: callers bound to
// either (a sanitizer's interceptor asks for the older one by name) reach
// these, which pass on to the library's own of the same version.
namespace {

using TimerCreate = int (*)(clockid_t, sigevent*, timer_t*);

int refused_or(const char* version, clockid_t clock, sigevent* event, timer_t* timer) {
  if (asked("TAMSOR_TEST_REFUSE_TIMERS")) {
    errno = EAGAIN;
    return -1;
  }
  auto real = reinterpret_cast<TimerCreate>(::dlvsym(RTLD_NEXT, "timer_create", version));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(clock, event, timer);
}

}  // namespace

extern "C" int tamsor_timer_create_2_3_3(clockid_t clock, sigevent* event, timer_t* timer) {
  return refused_or("GLIBC_2.3.3", clock, event, timer);
}
extern "C" int tamsor_timer_create_2_34(clockid_t clock, sigevent* event, timer_t* timer) {
  return refused_or("GLIBC_2.34", clock, event, timer);
}
__asm__(".symver tamsor_timer_create_2_3_3, timer_create@GLIBC_2.3.3");
__asm__(".symver tamsor_timer_create_2_34, timer_create@@GLIBC_2.34");

// pthread_create, the same way: two versions, one code.
namespace {

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int thread_refused_or(const char* version, pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                      void* arg) {
  if (asked("TAMSOR_TEST_REFUSE_THREADS")) return EAGAIN;
  auto real = reinterpret_cast<ThreadCreate>(::dlvsym(RTLD_NEXT, "pthread_create", version));
  if (real == nullptr) return ENOSYS;
  return real(thread, attr, start, arg);
}

}  // namespace

extern "C" int tamsor_pthread_create_2_2_5(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                                           void* arg) {
  return thread_refused_or("GLIBC_2.2.5", thread, attr, start, arg);
}
extern "C" int tamsor_pthread_create_2_34(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                                          void* arg) {
  return thread_refused_or("GLIBC_2.34", thread, attr, start, arg);
}
__asm__(".symver tamsor_pthread_create_2_2_5, pthread_create@GLIBC_2.2.5");
__asm__(".symver tamsor_pthread_create_2_34, pthread_create@@GLIBC_2.34");
