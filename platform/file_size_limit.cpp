#include "platform/file_size_limit.hpp"

#include <signal.h>

namespace obrinth_platform {

void make_file_size_limit_an_error() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

}  // namespace obrinth_platform
