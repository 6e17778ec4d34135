// The plug-in's log: an output stream whose every flush hands the text
// written since the previous flush to a text function in one call: the
// host's log inside Talvern KT, or any other sink (a terminal, a test).
#pragma once

#include <functional>
#include <ostream>
#include <sstream>

class TNKTLog : public std::ostream {
  public:
    using HostTextFunction = std::function<void(char* text)>;

    class TNKTBuf : public std::stringbuf {
      public:
        explicit TNKTBuf(HostTextFunction function);
        ~TNKTBuf() override;

      protected:
        int sync() override;

      private:
        HostTextFunction hostText;
    };

    explicit TNKTLog(HostTextFunction function);
    ~TNKTLog() override;
    TNKTLog(const TNKTLog&) = delete;
    TNKTLog& operator=(const TNKTLog&) = delete;
};
