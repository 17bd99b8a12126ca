#include "vboard/board/elf_loader.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vboard::board {

namespace {

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}

struct Fd {
  int fd;
  ~Fd() { if (fd >= 0) ::close(fd); }
};
struct ElfDeleter {
  void operator()(Elf* e) const { elf_end(e); }
};

// Names of the allocated sections that lie inside [lo, hi), for messages.
std::string sections_in(Elf* e, uint64_t lo, uint64_t hi) {
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(e, &shstrndx) != 0) return "";
  std::string names;
  for (Elf_Scn* s = elf_nextscn(e, nullptr); s; s = elf_nextscn(e, s)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(s, &sh) || !(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0) continue;
    if (sh.sh_addr < lo || sh.sh_addr >= hi) continue;
    const char* n = elf_strptr(e, shstrndx, sh.sh_name);
    if (!n) continue;
    names += names.empty() ? "" : " ";
    names += n;
  }
  return names;
}

}  // namespace

ElfImage read_elf(const std::string& path, const std::function<bool(uint32_t, uint32_t)>& fits) {
  auto fail = [&](const std::string& what) { return BoardError(path + ": " + what); };
  if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf is out of date");
  Fd fd{::open(path.c_str(), O_RDONLY)};
  if (fd.fd < 0) throw fail(std::strerror(errno));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  // libelf reads the whole file; symbols and debug sections make an ELF
  // larger than what it loads, but not without bound.
  if (uint64_t(st.st_size) > kMaxElfFile)
    throw fail("too large (" + std::to_string(st.st_size) + " bytes; an ELF image is at most " +
               std::to_string(kMaxElfFile >> 20) + " MiB)");
  char magic[4] = {};
  if (::pread(fd.fd, magic, 4, 0) == 4 && std::memcmp(magic, ELFMAG, 4) == 0 && size_t(st.st_size) < sizeof(Elf32_Ehdr))
    throw fail("truncated ELF header");
  std::unique_ptr<Elf, ElfDeleter> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
  Elf* e = elf.get();
  if (!e || elf_kind(e) != ELF_K_ELF) throw fail("not an ELF file");
  if (gelf_getclass(e) != ELFCLASS32) throw fail("not a 32-bit ELF file");
  GElf_Ehdr eh;
  if (!gelf_getehdr(e, &eh)) throw fail(std::string("corrupt ELF header: ") + elf_errmsg(-1));
  if (eh.e_machine != EM_ARM) throw fail("not an ARM executable");
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) throw fail("not a little-endian image");
  if (eh.e_type != ET_EXEC) throw fail("not an executable (ELF type " + std::to_string(eh.e_type) + ")");

  size_t file_size = 0;
  const char* raw = elf_rawfile(e, &file_size);
  if (!raw) throw fail(std::string("unreadable: ") + elf_errmsg(-1));

  size_t nph = 0;
  if (elf_getphdrnum(e, &nph) != 0) throw fail(std::string("corrupt program headers: ") + elf_errmsg(-1));
  // libelf counts only the headers the file holds and then fails to read
  // header 0: name the header that is cut, from the count the ELF header gives.
  const uint64_t declared = eh.e_phnum == PN_XNUM ? nph : eh.e_phnum;
  if (declared > 0 && eh.e_phentsize > 0 &&
      (eh.e_phoff > file_size || declared * eh.e_phentsize > file_size - eh.e_phoff)) {
    const uint64_t whole = eh.e_phoff > file_size ? 0 : (file_size - eh.e_phoff) / eh.e_phentsize;
    throw fail("truncated: program header " + std::to_string(whole) + " of " + std::to_string(declared) +
               " runs past the end of the file");
  }
  ElfImage img;
  img.entry = static_cast<uint32_t>(eh.e_entry);
  for (size_t i = 0; i < nph; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(e, static_cast<int>(i), &ph)) throw fail("truncated or corrupt program header " + std::to_string(i));
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) throw fail("segment " + std::to_string(i) + " is larger in the file than in memory");
    if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset)
      throw fail("truncated: segment " + std::to_string(i) + " runs past the end of the file");
    uint64_t end = ph.p_paddr + ph.p_memsz;
    if (end > 0x100000000ull || !fits(static_cast<uint32_t>(ph.p_paddr), static_cast<uint32_t>(ph.p_memsz))) {
      std::string secs = sections_in(e, ph.p_vaddr, ph.p_vaddr + ph.p_memsz);
      throw fail("segment " + std::to_string(i) + (secs.empty() ? "" : " (" + secs + ")") + " at " + hex(ph.p_paddr) +
                 ".." + hex(end - 1) + " lies outside RAM");
    }
    ElfImage::Segment s;
    s.addr = static_cast<uint32_t>(ph.p_paddr);
    s.memsz = static_cast<uint32_t>(ph.p_memsz);
    s.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
    img.segments.push_back(std::move(s));
  }
  if (img.segments.empty()) throw fail("no loadable segment");
  // Overlapping segments would load one over the other (and many of them
  // could ask for any amount of host memory): refused.
  std::vector<size_t> order(img.segments.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return img.segments[a].addr < img.segments[b].addr; });
  for (size_t k = 1; k < order.size(); ++k) {
    const auto &lo = img.segments[order[k - 1]], &hi = img.segments[order[k]];
    if (uint64_t(lo.addr) + lo.memsz > hi.addr)
      throw fail("loadable segments overlap at " + hex(hi.addr) + ".." +
                 hex(std::min<uint64_t>(uint64_t(lo.addr) + lo.memsz, uint64_t(hi.addr) + hi.memsz) - 1));
  }

  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn; scn = elf_nextscn(e, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) throw fail("corrupt section header");
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_offset > file_size || sh.sh_size > file_size - sh.sh_offset) throw fail("truncated symbol table");
    Elf_Data* d = elf_getdata(scn, nullptr);
    if (!d || sh.sh_entsize == 0) throw fail("corrupt symbol table");
    size_t n = sh.sh_size / sh.sh_entsize;
    std::string file;  // the STT_FILE symbol before a file's locals
    for (size_t k = 1; k < n; ++k) {
      GElf_Sym sym;
      if (!gelf_getsym(d, static_cast<int>(k), &sym)) throw fail("corrupt symbol table");
      unsigned type = GELF_ST_TYPE(sym.st_info);
      if (type == STT_FILE) {
        const char* f = elf_strptr(e, sh.sh_link, sym.st_name);
        file = f ? f : "";
        continue;
      }
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      if (sym.st_shndx == SHN_UNDEF) continue;
      const char* name = elf_strptr(e, sh.sh_link, sym.st_name);
      if (!name || !*name || name[0] == '$') continue;  // ARM mapping symbols ($a, $t, $d)
      if (type == STT_NOTYPE && GELF_ST_BIND(sym.st_info) == STB_LOCAL) continue;  // local labels
      const bool local = GELF_ST_BIND(sym.st_info) == STB_LOCAL;
      img.symbols.push_back(
          {name, static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size), local ? file : ""});
      img.absolute.push_back(sym.st_shndx == SHN_ABS);
    }
  }
  return img;
}

}  // namespace vboard::board
