// Must not compile with -Werror=thread-safety: a guarded member is written
// without its lock. Configuring the thread-safety build checks that it does
// not, so that annotations which check nothing are noticed.
#include "libs/base/mutex.h"

struct Probe {
  base::Mutex mu;
  int value GUARDED_BY(mu) = 0;
  void set(int v) { value = v; }
};

int main() {
  Probe p;
  p.set(1);
  return 0;
}
