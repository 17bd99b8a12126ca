// The fast engine's data processing: conditions, the flags an instruction
// must write, and the inline ALU forms.

#if defined(EV40_HAVE_FAST_ENGINE)

#include "vboard/cpu/jit/classify.h"
#include "vboard/cpu/jit/emit.h"

#include "vboard/cpu/ops.h"

namespace vboard::cpu::x64 {

// Condition codes as the state keeps the flags: emits a jump to `fail` if
// condition c does not pass.
void jump_unless(Gen& g, const Offsets& o, uint32_t c, Xbyak::Label& fail) {
  using Xbyak::CodeGenerator;
  const auto near = CodeGenerator::T_NEAR;
  auto n_eq_v = [&] {  // ZF set when N == V
    g.mov(eax, dword[rbx + o.fn]);
    g.shr(eax, 31);
    g.cmp(al, byte[rbx + o.fv]);
  };
  switch (c) {
    case 0x0: g.cmp(dword[rbx + o.fz], 0); g.jne(fail, near); break;
    case 0x1: g.cmp(dword[rbx + o.fz], 0); g.je(fail, near); break;
    case 0x2: g.cmp(byte[rbx + o.fc], 0); g.je(fail, near); break;
    case 0x3: g.cmp(byte[rbx + o.fc], 0); g.jne(fail, near); break;
    case 0x4: g.cmp(dword[rbx + o.fn], 0); g.jns(fail, near); break;
    case 0x5: g.cmp(dword[rbx + o.fn], 0); g.js(fail, near); break;
    case 0x6: g.cmp(byte[rbx + o.fv], 0); g.je(fail, near); break;
    case 0x7: g.cmp(byte[rbx + o.fv], 0); g.jne(fail, near); break;
    case 0x8:  // C and not Z
      g.cmp(byte[rbx + o.fc], 0);
      g.je(fail, near);
      g.cmp(dword[rbx + o.fz], 0);
      g.je(fail, near);
      break;
    case 0x9: {  // not C or Z
      Xbyak::Label pass;
      g.cmp(byte[rbx + o.fc], 0);
      g.je(pass);
      g.cmp(dword[rbx + o.fz], 0);
      g.jne(fail, near);
      g.L(pass);
      break;
    }
    case 0xa: n_eq_v(); g.jne(fail, near); break;
    case 0xb: n_eq_v(); g.je(fail, near); break;
    case 0xc:  // not Z and N == V
      g.cmp(dword[rbx + o.fz], 0);
      g.je(fail, near);
      n_eq_v();
      g.jne(fail, near);
      break;
    case 0xd: {  // Z or N != V
      Xbyak::Label pass;
      g.cmp(dword[rbx + o.fz], 0);
      g.je(pass);
      n_eq_v();
      g.je(fail, near);
      g.L(pass);
      break;
    }
    case 0xe: break;
    default: g.jmp(fail, near); break;
  }
}


// The registers an inline instruction reads, loaded into the cache before
// its condition is tested, so that both ways leave the cache the same.
void preload(RegCache& c, std::initializer_list<unsigned> regs) {
  for (unsigned r : regs)
    if (r != 15) c.read(r);
}



unsigned cond_reads(uint32_t c) {
  static constexpr uint8_t k[16] = {kFlagZ, kFlagZ, kFlagC, kFlagC, kFlagN, kFlagN, kFlagV, kFlagV,
                                    kFlagC | kFlagZ, kFlagC | kFlagZ, kFlagN | kFlagV, kFlagN | kFlagV,
                                    kFlagZ | kFlagN | kFlagV, kFlagZ | kFlagN | kFlagV, 0, 0};
  return k[c & 15];
}
// Flags an instruction dp_inline() accepts reads (its condition, the carry
// in) and writes when it executes.
unsigned dp_reads(uint32_t op) {
  const unsigned opc = (op >> 21) & 15;
  unsigned r = cond_reads(op >> 28);
  if (opc == 5 || opc == 6 || opc == 7) r |= kFlagC;
  if (!((op >> 25) & 1) && ((op >> 5) & 3) == 3 && ((op >> 7) & 31) == 0 && !(op & 0x10)) r |= kFlagC;  // RRX
  if (reg_shift(op)) r |= kFlagC;  // a shift by 0 leaves the carry as it was
  return r;
}
unsigned dp_writes(uint32_t op) {
  if (!((op >> 20) & 1)) return 0;
  const unsigned opc = (op >> 21) & 15;
  const bool logical = opc == 0 || opc == 1 || opc == 8 || opc == 9 || opc >= 12;
  if (!logical) return kFlagsAll;
  const bool shifter_carry = ((op >> 25) & 1)  ? ((op >> 7) & 30) != 0
                             : reg_shift(op) ? true
                                             : ((op >> 5) & 3) != 0 || ((op >> 7) & 31) != 0;
  return kFlagN | kFlagZ | (shifter_carry ? unsigned(kFlagC) : 0u);
}

// `need`: the flags whose new values are read later (others are written
// again before anything reads them).
void emit_dp(Gen& g, const Offsets& o, RegCache& cache, uint32_t op, uint32_t pc, unsigned need) {
  using Xbyak::CodeGenerator;
  const auto near = CodeGenerator::T_NEAR;
  const bool imm = (op >> 25) & 1;
  // With a shift by register the operands are read a cycle later, PC 12 ahead.
  if (reg_shift(op)) pc += 4;
  const unsigned opc = (op >> 21) & 15, rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  const bool sf = (op >> 20) & 1;
  const bool compare = opc >= 8 && opc <= 11;
  const bool logical = opc == 0 || opc == 1 || opc == 8 || opc == 9 || opc >= 12;
  // Operand 2: a constant, or a register (a cached guest register as it
  // is, or ecx); the shifter's carry: unchanged, in dl, or a constant.
  enum { kKeep, kInDl, kConst } carry = kKeep;
  uint32_t carry_const = 0;
  const bool want_carry = sf && logical && (need & kFlagC);
  // CMP Rn, #0 (a null test, a loop down to zero): C is 1 and V 0 whatever
  // Rn holds, N and Z are Rn's; x86's TEST leaves the host's flags as a
  // compare with 0 would.
  if (opc == 10 && imm && (op & 0xff) == 0 && rn != 15) {
    const Xbyak::Reg32& a = cache.read(rn);
    g.test(a, a);
    if ((need & (kFlagC | kFlagV)) == (kFlagC | kFlagV) && o.fv == o.fc + 1) {
      g.mov(word[rbx + o.fc], 1);
    } else {
      if (need & kFlagC) g.mov(byte[rbx + o.fc], 1);
      if (need & kFlagV) g.mov(byte[rbx + o.fv], 0);
    }
    if (need & kFlagN) g.mov(dword[rbx + o.fn], a);
    if (need & kFlagZ) g.mov(dword[rbx + o.fz], a);
    return;
  }
  bool is_const = false;
  uint32_t k = 0;
  Xbyak::Reg32 r2 = ecx;
  if (imm) {
    unsigned rot = (op >> 7) & 30;
    k = std::rotr(op & 0xffu, static_cast<int>(rot));
    is_const = true;
    if (rot) carry = kConst, carry_const = k >> 31;
  } else if (reg_shift(op)) {
    // Shift of r9d by the bottom byte of Rs (in ecx), 0 to 255: x86 masks
    // the count to 5 bits, so 0 and 32 on are done apart. The carry in dl,
    // the old C for a shift by 0.
    const unsigned rm = op & 15, type = (op >> 5) & 3, rs = (op >> 8) & 15;
    if (rm == 15) g.mov(r9d, pc);
    else g.mov(r9d, cache.read(rm));
    if (rs == 15) g.mov(ecx, pc & 0xff);
    else g.mov(ecx, cache.read(rs)), g.and_(ecx, 0xff);
    if (want_carry) g.movzx(edx, byte[rbx + o.fc]);
    Xbyak::Label done, big;
    g.test(ecx, ecx);
    g.jz(done, near);
    if (type == 3) {  // ROR by n % 32; by a multiple of 32 only the carry
      Xbyak::Label rot;
      g.test(ecx, 31);
      g.jnz(rot);
      if (want_carry) g.bt(r9d, 31), g.setc(dl);
      g.jmp(done, near);
      g.L(rot);
      g.ror(r9d, cl);
      if (want_carry) g.setc(dl);
    } else {
      g.cmp(ecx, 32);
      g.jae(big);
      if (type == 0) g.shl(r9d, cl);
      else if (type == 1) g.shr(r9d, cl);
      else g.sar(r9d, cl);
      if (want_carry) g.setc(dl);
      g.jmp(done, near);
      g.L(big);
      if (type == 2) {  // ASR by 32 on: all sign, carry the sign
        g.sar(r9d, 31);
        if (want_carry) g.mov(edx, r9d), g.and_(edx, 1);
      } else {
        // LSL, LSR by 32: the carry is bit 0 or bit 31; beyond: 0.
        if (want_carry) {
          Xbyak::Label beyond;
          g.mov(edx, 0);
          g.jne(beyond);  // the flags of the cmp with 32
          if (type == 0) g.mov(edx, r9d), g.and_(edx, 1);
          else g.mov(edx, r9d), g.shr(edx, 31);
          g.L(beyond);
        }
        g.xor_(r9d, r9d);
      }
    }
    g.L(done);
    g.mov(ecx, r9d);
    carry = kInDl;
  } else {
    const unsigned rm = op & 15, type = (op >> 5) & 3, n = (op >> 7) & 31;
    if (type == 0 && n == 0) {
      if (rm == 15) is_const = true, k = pc;
      else r2 = cache.read(rm);
    } else {
      if (rm == 15) g.mov(ecx, pc);
      else g.mov(ecx, cache.read(rm));
      switch (type) {
        case 0:
          g.shl(ecx, n);
          if (want_carry) g.setc(dl);
          break;
        case 1:
          if (n) {
            g.shr(ecx, n);
            if (want_carry) g.setc(dl);
          } else {  // LSR #32
            if (want_carry) g.bt(ecx, 31), g.setc(dl);
            g.xor_(ecx, ecx);
          }
          break;
        case 2:
          g.sar(ecx, n ? n : 31);  // ASR #32 is ASR #31 with bit 31 as carry
          if (want_carry) {
            if (n) g.setc(dl);
            else g.bt(ecx, 31), g.setc(dl);
          }
          break;
        default:
          if (n) {
            g.ror(ecx, n);
            if (want_carry) g.setc(dl);
          } else {  // RRX
            g.movzx(r8d, byte[rbx + o.fc]);
            g.shl(r8d, 31);
            g.shr(ecx, 1);
            if (want_carry) g.setc(dl);
            g.or_(ecx, r8d);
          }
      }
      carry = kInDl;
    }
  }
  // BIC and MVN take operand 2 inverted.
  if (opc == 14 || opc == 15) {
    if (is_const) {
      k = ~k;
    } else {
      if (r2 != ecx) g.mov(ecx, r2), r2 = ecx;
      g.not_(ecx);
    }
  }
  const bool uses_rn = opc != 13 && opc != 15;
  Xbyak::Reg32 a = eax;
  if (uses_rn) {
    if (rn == 15) g.mov(eax, pc);
    else a = cache.read(rn);
  }
  const Xbyak::Reg32 d = compare ? eax : cache.write(rd);
  auto src2 = [&](auto&& fn_const, auto&& fn_reg) {
    if (is_const) fn_const(k);
    else fn_reg(r2);
  };
  // d = a op operand2 for the operations where d may alias operand 2.
  auto binary = [&](bool commutative, auto&& emit) {
    if (!is_const && d == r2 && d != a) {
      if (commutative) {
        emit(d, a);
        return;
      }
      g.mov(ecx, r2);
      r2 = ecx;
    }
    if (d != a) g.mov(d, a);
    if (is_const) emit(d, k);
    else emit(d, r2);
  };
  switch (opc) {
    case 0: case 8: case 14: binary(true, [&](auto x, auto y) { g.and_(x, y); }); break;
    case 1: case 9: binary(true, [&](auto x, auto y) { g.xor_(x, y); }); break;
    case 12: binary(true, [&](auto x, auto y) { g.or_(x, y); }); break;
    case 13: case 15:
      src2([&](uint32_t c) { g.mov(d, c); }, [&](const Xbyak::Reg32& r) { if (r != d) g.mov(d, r); });
      break;
    case 4: case 11: binary(true, [&](auto x, auto y) { g.add(x, y); }); break;
    case 10:
      if (!(need & (kFlagN | kFlagZ))) {  // the difference itself is not needed
        src2([&](uint32_t c) { g.cmp(a, c); }, [&](const Xbyak::Reg32& r) { g.cmp(a, r); });
        break;
      }
      [[fallthrough]];
    case 2: binary(false, [&](auto x, auto y) { g.sub(x, y); }); break;
    case 5:  // CF = C, then adc
      if (!is_const && d == r2 && d != a) {
        g.mov(ecx, r2);
        r2 = ecx;
      }
      g.mov(r8b, byte[rbx + o.fc]);
      g.add(r8b, 0xff);
      if (d != a) g.mov(d, a);
      src2([&](uint32_t c) { g.adc(d, c); }, [&](const Xbyak::Reg32& r) { g.adc(d, r); });
      break;
    case 6:  // CF = !C, then sbb
      if (!is_const && d == r2 && d != a) {
        g.mov(ecx, r2);
        r2 = ecx;
      }
      g.cmp(byte[rbx + o.fc], 1);
      if (d != a) g.mov(d, a);
      src2([&](uint32_t c) { g.sbb(d, c); }, [&](const Xbyak::Reg32& r) { g.sbb(d, r); });
      break;
    case 3:
    case 7:  // operand 2 minus Rn, in ecx
      src2([&](uint32_t c) { g.mov(ecx, c); }, [&](const Xbyak::Reg32& r) { if (r != ecx) g.mov(ecx, r); });
      if (opc == 7) g.cmp(byte[rbx + o.fc], 1), g.sbb(ecx, a);
      else g.sub(ecx, a);
      g.mov(d, ecx);
      break;
  }
  if (sf) {
    if (!logical) {
      if (need & kFlagC) {
        if (opc == 4 || opc == 5 || opc == 11) g.setc(byte[rbx + o.fc]);
        else g.setnc(byte[rbx + o.fc]);
      }
      if (need & kFlagV) g.seto(byte[rbx + o.fv]);
    } else if (!(need & kFlagC)) {
    } else if (carry == kInDl) {
      g.mov(byte[rbx + o.fc], dl);
    } else if (carry == kConst) {
      g.mov(byte[rbx + o.fc], static_cast<uint8_t>(carry_const));
    }
    if (need & kFlagN) g.mov(dword[rbx + o.fn], d);
    if (need & kFlagZ) g.mov(dword[rbx + o.fz], d);
  }
}

}  // namespace vboard::cpu::x64

#endif  // EV40_HAVE_FAST_ENGINE
