// Functions of the main program (and the libraries loaded into it) looked up
// by name: how the plug-in reaches the host's operations and FFT service.
#pragma once

// The main program, open for as long as the object lives.
class ProgramSymbols {
  public:
    ProgramSymbols();
    ~ProgramSymbols();
    ProgramSymbols(const ProgramSymbols&) = delete;
    ProgramSymbols& operator=(const ProgramSymbols&) = delete;

    bool isOpen() const { return program_ != nullptr; }

    // Sets pointer to the function called name, or to null when the program
    // has none; true when it was found.
    template <typename Function>
    bool bind(const char* name, Function& pointer) const {
        pointer = reinterpret_cast<Function>(find(name));
        return pointer != nullptr;
    }

  private:
    void* find(const char* name) const;

    void* program_;
};
