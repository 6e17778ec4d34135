// The plug-in's log: an output stream whose every flush hands the text
// written since the previous flush to a host text function in one call.
#pragma once

#include <ostream>
#include <sstream>

class TNKTLog : public std::ostream {
  public:
    using HostTextFunction = void (*)(char* text);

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
