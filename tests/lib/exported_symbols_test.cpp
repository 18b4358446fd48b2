// The shared library exports exactly the functions of its two public
// interfaces; everything else stays hidden behind the version script.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Maps a shared library read-only, walks its ELF64 section headers to the dynamic symbol table and
// collects the names that another object could bind to. The test below compares that set with a
// fixed list in both directions, so an extra name and a missing one are each reported by name. A
// failed open or mmap gives an empty set, which the test rejects before comparing. Symbol types
// are not looked at, so an exported variable would count too.
std::set<std::string> exported_functions(const std::string &path) {
  std::set<std::string> out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  fstat(fd, &st);
  void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping keeps its own hold on the file, so the descriptor can go before the result is
  // checked, on both paths.
  close(fd);
  if (map == MAP_FAILED) return out;
  const auto *base = static_cast<const unsigned char *>(map);
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
  const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
    // For a symbol table section, sh_link is the index of the section with its strings; st_name is
    // an offset into that.
    const char *strtab = reinterpret_cast<const char *>(base + sh[sh[i].sh_link].sh_offset);
    size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (size_t k = 1; k < n; ++k) {
      const Elf64_Sym &s = syms[k];
      // Undefined entries are what the library imports, not what it offers.
      if (s.st_shndx == SHN_UNDEF) continue;
      int bind = ELF64_ST_BIND(s.st_info);
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      int vis = ELF64_ST_VISIBILITY(s.st_other);
      // Protected symbols are still visible from outside, they just cannot be preempted; hidden
      // and internal ones are not.
      if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
      out.insert(strtab + s.st_name);
    }
  }
  munmap(map, static_cast<size_t>(st.st_size));
  return out;
}

}  // namespace

TEST(ExportedSymbols, ExactlyThePublicFunctions) {
  const std::set<std::string> expected = {"jev_init",
                                          "jev_getopt",
                                          "jev_setopt",
                                          "msgq_process_begin",
                                          "msgq_process_end",
                                          "msgq_thread_begin",
                                          "msgq_thread_end",
                                          "msgq_create",
                                          "msgq_open",
                                          "msgq_ctl",
                                          "msgq_register_memory",
                                          "msgq_unregister_memory",
                                          "msgq_write",
                                          "msgq_read",
                                          "msgq_wait",
                                          "msgq_close",
                                          "msgq_delete"};
  std::set<std::string> got = exported_functions(std::string(LIB_DIR) + "/libjevmsgq.so");
  // Stops here on an unreadable library, which would otherwise show up as one missing export per
  // expected name.
  ASSERT_FALSE(got.empty()) << "could not read the dynamic symbol table";
  for (const auto &name : got) EXPECT_TRUE(expected.count(name)) << "unexpected export: " << name;
  for (const auto &name : expected) EXPECT_TRUE(got.count(name)) << "missing export: " << name;
}
