#include "Console/TermInfo.h"

#include <fcntl.h>
#include <term.h>
#include <unistd.h>

namespace vorlak {

bool ReadTerminfo(const char* term, const std::vector<std::string>& names, std::vector<std::string>& values,
                  int& colors) {
    values.assign(names.size(), std::string());
    colors = 8;
    TERMINAL* saved = cur_term;
    cur_term = nullptr;
    int err = 0;
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int rc = setupterm(const_cast<char*>(term), fd >= 0 ? fd : STDOUT_FILENO, &err);
    if (fd >= 0) close(fd);
    if (rc != 0 || !cur_term) {
        cur_term = saved;
        return false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const char* s = tigetstr(const_cast<char*>(names[i].c_str()));
        if (s && s != reinterpret_cast<const char*>(-1)) values[i] = s;
    }
    int n = tigetnum(const_cast<char*>("colors"));
    if (n > 0) colors = n;
    TERMINAL* loaded = cur_term;
    cur_term = saved;
    del_curterm(loaded);
    cur_term = saved;
    return true;
}

std::string TermParam(const std::string& cap, int a, int b) {
    if (cap.empty()) return {};
    const char* s = tiparm(cap.c_str(), a, b);
    return s ? s : "";
}

}  // namespace vorlak
