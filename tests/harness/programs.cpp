// The programs the cases start: the tool, as SPLIT_IMAGE names it or as it
// is built here, the copies every user can reach, and what the tool is
// built as (sanitized, for another machine, static).

#include "harness/harness.h"
#include "harness/internal.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <elf.h>
#include <unistd.h>

namespace harness {

namespace {

// The built programs may sit where the unprivileged user cannot reach them
// (a checkout under /root, or one made under a umask of 077); as root, the
// cases run copies in a directory of their own that anyone may enter.
class reachable_programs {
public:
    reachable_programs() = default;
    ~reachable_programs()
    {
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }
    reachable_programs(const reachable_programs&) = delete;
    reachable_programs& operator=(const reachable_programs&) = delete;

    fs::path of(const fs::path& program)
    {
        if (::geteuid() != 0)
            return program;
        if (dir_.empty()) {
            std::string pattern = temporary_pattern("split_image-bin");
            if (!::mkdtemp(pattern.data()))
                fail("mkdtemp");
            dir_ = pattern;
            fs::permissions(dir_, fs::perms(0755));
        }
        const fs::path copy = dir_ / program.filename();
        if (!fs::exists(copy)) {
            fs::copy_file(program, copy);
            fs::permissions(copy, fs::perms(0755));
        }
        return copy;
    }

private:
    fs::path dir_;
};

reachable_programs& reachable_copies()
{
    static reachable_programs copies;
    return copies;
}

}  // namespace

std::string reachable_program(const char* program)
{
    return reachable_copies().of(program).string();
}

std::vector<std::string> tool_command()
{
    std::vector<std::string> command = words_of(std::getenv("SPLIT_IMAGE"));
    if (command.empty()) {
        static const fs::path tool = reachable_copies().of(SPLIT_IMAGE_BINARY);
        command.push_back(tool.string());
    }
    return command;
}

std::vector<std::string> words_of(const char* text)
{
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

std::vector<std::string> tool_under_ring_watch()
{
#ifdef WATCHED_TOOL
    if (words_of(std::getenv("SPLIT_IMAGE")).empty())
        return {WATCHED_TOOL};
#endif
    return tool_command();
}

namespace {

// The machine an ELF file is built for (e_machine, at the same place in
// either class), or 0 for a file that is no ELF.
unsigned elf_machine(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char start[EI_NIDENT + 4] = {};
    if (!in.read(reinterpret_cast<char*>(start), sizeof start)
        || std::memcmp(start, ELFMAG, SELFMAG) != 0)
        return 0;
    const bool little = start[EI_DATA] == ELFDATA2LSB;
    return little ? start[EI_NIDENT + 2] | start[EI_NIDENT + 3] << 8
                  : start[EI_NIDENT + 2] << 8 | start[EI_NIDENT + 3];
}

}  // namespace

bool tool_of_another_machine()
{
    // Under an emulator the tool is the last word, built for another
    // machine; under 32-bit Wine the first word is a loader for another
    // one.
    const std::vector<std::string> command = tool_command();
    const unsigned host_machine = elf_machine("/proc/self/exe");
    for (const std::string& word : {command.front(), command.back()}) {
        const unsigned machine = elf_machine(word);
        if (machine != 0 && machine != host_machine)
            return true;
    }
    return false;
}

bool preload_reaches_tool()
{
    // A library of the host's can never load into a program of another
    // machine.
    if (tool_of_another_machine())
        return false;
    const std::vector<std::string> command = tool_command();
    const std::string program = command.front();
    std::ifstream in(program, std::ios::binary);
    Elf64_Ehdr header;
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)
        || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64)
        return true;  // not a program of ours to judge: a script, say
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment))
            return true;
        if (segment.p_type == PT_INTERP)
            return true;
    }
    return false;
}

}  // namespace harness
