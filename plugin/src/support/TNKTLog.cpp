#include "TNKTLog.h"

#include <vector>

TNKTLog::TNKTBuf::TNKTBuf(HostTextFunction function)
    : std::stringbuf(std::ios_base::in | std::ios_base::out), hostText(function) {}

// Text written but never flushed still reaches the host.
TNKTLog::TNKTBuf::~TNKTBuf() {
    sync();
}

int TNKTLog::TNKTBuf::sync() {
    const std::string text = str();
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    hostText(copy.data());
    str(std::string());
    return 0;
}

// The stream owns the buffer it installs; deleting it delivers pending text.
TNKTLog::TNKTLog(HostTextFunction function) : std::ostream(new TNKTBuf(function)) {}

TNKTLog::~TNKTLog() {
    delete rdbuf();
}
