#include "lcd.h"

#include "power.h"
#include "s3c44b0x.h"

// The frame buffer: row-major, 160 bytes a row, two pixels a byte with the
// left (even x) pixel in bits 7..4. Its own section keeps it inside one
// 4 MB window, as the controller needs.
uint8 lcd_buffer[LCD_BUFFER_SIZE] __attribute__((section(".lcdbuffer"), aligned(4)));

static uint8 state = OFF;

#define ROW_BYTES (LCD_WIDTH / 2)

void lcd_init(void) {
  power_on(LCD);
  PCOND = 0xaaaa;  // PD0..PD7: VD0..VD3, VCLK, VLINE, VM, VFRAME
  PUPD = 0xff;
  // Frame-rate control patterns for the intermediate grey levels.
  DITHMODE = 0x12210;
  DP1_2 = 0xa5a5;
  DP4_7 = 0xba5da65;
  DP3_5 = 0xa5a5f;
  DP2_3 = 0xd6b;
  DP5_7 = 0xeb7b5ed;
  DP3_4 = 0x7dbe;
  DP4_5 = 0x7ebdf;
  DP6_7 = 0x7fdfbfe;
  REDLUT = 0;
  GREENLUT = 0;
  BLUELUT = 0;
  LCDCON2 = 0x13cef;  // 240 lines, 320 pixels over 4 data lines
  LCDCON3 = 0;
  const uint32 start = (uint32)lcd_buffer;
  // 16 grey levels; bank (address bits 27..22) and base in half-words.
  LCDSADDR1 = 0x10000000 | (start >> 1);
  // Byte swap on, so bytes show in ascending address order.
  LCDSADDR2 = 0x20000000 | (((start + LCD_BUFFER_SIZE) & 0x3fffff) >> 1);
  LCDSADDR3 = 0x50;
  // Written last and with ENVID clear: 4-bit single scan, VCLK = MCLK / 56.
  LCDCON1 = 0x1c020;
  lcd_off();
}

void lcd_on(void) {
  LCDCON1 |= 1;
  state = ON;
}

void lcd_off(void) {
  LCDCON1 &= ~1U;
  state = OFF;
}

uint8 lcd_status(void) { return state; }

void lcd_clear(void) {
  volatile uint8 *p = lcd_buffer;
  for (uint32 i = 0; i < LCD_BUFFER_SIZE; i++) p[i] = 0;
}

// Every drawing routine ends here: pixels off the screen are dropped and
// the colour is kept to its 4 bits, so nothing outside the frame buffer or
// in the neighbouring pixel is ever touched.
static inline void put_pixel(int32 x, int32 y, uint8 c) {
  if ((uint32)x >= LCD_WIDTH || (uint32)y >= LCD_HEIGHT) return;
  uint8 &b = lcd_buffer[(uint32)x / 2 + (uint32)y * ROW_BYTES];
  const uint32 s = (x & 1) ? 0 : 4;
  b = (uint8)((b & ~(0x0fU << s)) | ((c & 0x0fU) << s));
}

// The pixel rule every drawing routine uses.
#define LCD_PUTPIXEL(x, y, c) put_pixel((x), (y), (c))

void lcd_putpixel(uint16 x, uint16 y, uint8 c) { LCD_PUTPIXEL(x, y, c); }

uint8 lcd_getpixel(uint16 x, uint16 y) {
  if (x >= LCD_WIDTH || y >= LCD_HEIGHT) return WHITE;
  return (uint8)((lcd_buffer[x / 2 + y * ROW_BYTES] >> ((x & 1) ? 0 : 4)) & 0x0f);
}

static inline int32 min32(int32 a, int32 b) { return a < b ? a : b; }
static inline int32 max32(int32 a, int32 b) { return a > b ? a : b; }

// Coordinates are plain integers here: a thickness or a ring that runs
// past an edge is clipped, never wrapped around to the other side.
static void hline(int32 xl, int32 xr, int32 y, uint8 c, uint32 width) {
  xl = max32(xl, 0);
  xr = min32(xr, LCD_WIDTH - 1);
  for (; width != 0 && y < LCD_HEIGHT; width--, y++) {
    if (y < 0) continue;
    for (int32 x = xl; x <= xr; x++) LCD_PUTPIXEL(x, y, c);
  }
}

static void vline(int32 yu, int32 yd, int32 x, uint8 c, uint32 width) {
  yu = max32(yu, 0);
  yd = min32(yd, LCD_HEIGHT - 1);
  for (; width != 0 && x < LCD_WIDTH; width--, x++) {
    if (x < 0) continue;
    for (int32 y = yu; y <= yd; y++) LCD_PUTPIXEL(x, y, c);
  }
}

void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width) {
  hline(xleft, xright, y, color, width);
}

void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width) {
  vline(yup, ydown, x, color, width);
}

void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width) {
  int32 l = xleft, u = yup, r = xright, d = ydown;
  for (; width != 0; width--, l++, u++, r--, d--) {
    if (l > r && u > d) break;  // every further ring is empty
    hline(l, r, u, color, 1);
    hline(l, r, d, color, 1);
    vline(u, d, l, color, 1);
    vline(u, d, r, color, 1);
  }
}

// Opaque cells: background pixels are written WHITE. A cell wholly on the
// screen is written a byte (two pixels) at a time, with read-modify-write
// only for a half byte at an odd left or right edge: this is what the ride
// screen's redraw costs, once a second.
static void draw_char(int32 x, int32 y, uint8 color, char ch, uint32 scale) {
  const uint8 *g = &font[(uint8)ch * 16];
  const int32 w = 8 * (int32)scale, h = 16 * (int32)scale;
  if (x >= 0 && y >= 0 && x + w <= LCD_WIDTH && y + h <= LCD_HEIGHT) {
    const uint8 fg = color & 0x0f;
    const uint32 shift = scale - 1;  // scale is 1 or 2
    for (int32 r = 0; r < h; r++) {
      const uint32 bits = g[(uint32)r >> shift];
      uint8 *p = &lcd_buffer[(uint32)(y + r) * ROW_BYTES + (uint32)x / 2];
      uint32 k = 0;
#define CELL_PIXEL(k) ((bits & (0x80U >> ((k) >> shift))) ? fg : WHITE)
      if (x & 1) {
        *p = (uint8)((*p & 0xf0) | CELL_PIXEL(0));
        p++;
        k = 1;
      }
      for (; k + 1 < (uint32)w; k += 2) *p++ = (uint8)((CELL_PIXEL(k) << 4) | CELL_PIXEL(k + 1));
      if (k < (uint32)w) *p = (uint8)((*p & 0x0f) | (CELL_PIXEL(k) << 4));
#undef CELL_PIXEL
    }
    return;
  }
  for (uint32 r = 0; r < 16 * scale; r++) {
    const uint8 bits = g[r / scale];
    for (uint32 k = 0; k < 8 * scale; k++)
      LCD_PUTPIXEL(x + (int32)k, y + (int32)r, (bits & (0x80 >> (k / scale))) ? color : WHITE);
  }
}

static void draw_string(int32 x, int32 y, uint8 color, const char *s, uint32 scale) {
  // Once past the right edge nothing more can show.
  for (; *s && x < LCD_WIDTH; s++, x += 8 * (int32)scale) draw_char(x, y, color, *s, scale);
}

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch) { draw_char(x, y, color, ch, 1); }
void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch) { draw_char(x, y, color, ch, 2); }
void lcd_puts(uint16 x, uint16 y, uint8 color, const char *s) { draw_string(x, y, color, s, 1); }
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char *s) { draw_string(x, y, color, s, 2); }

// Decimal text built backwards into buf[12]; negative numbers take their
// digits from the negative remainder, so -2147483648 needs no negation.
static const char *format_int(char *buf, int32 i) {
  char *p = buf + 11;
  *p = '\0';
  if (i < 0) {
    do {
      *--p = (char)('0' - i % 10);
      i /= 10;
    } while (i != 0);
    *--p = '-';
  } else {
    do {
      *--p = (char)('0' + i % 10);
      i /= 10;
    } while (i != 0);
  }
  return p;
}

static const char *format_hex(char *buf, uint32 i) {
  char *p = buf + 8;
  *p = '\0';
  do {
    const uint32 d = i & 0xf;
    *--p = (char)(d <= 9 ? '0' + d : 'a' + (d - 10));
    i >>= 4;
  } while (i != 0);
  return p;
}

// Each number routine keeps its text in a buffer of its own.
static char putint_buf[12], putint_x2_buf[12];
static char puthex_buf[9], puthex_x2_buf[9];

void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i) {
  lcd_puts(x, y, color, format_int(putint_buf, i));
}

void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i) {
  lcd_puts_x2(x, y, color, format_int(putint_x2_buf, i));
}

void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i) {
  lcd_puts(x, y, color, format_hex(puthex_buf, i));
}

void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i) {
  lcd_puts_x2(x, y, color, format_hex(puthex_x2_buf, i));
}

static uint32 le16(const uint8 *p) { return p[0] | (uint32)p[1] << 8; }
static uint32 le32(const uint8 *p) { return le16(p) | le16(p + 2) << 16; }

// Only the one format the screen can show as is: "BM", 320 x 240
// bottom-up (positive height), one plane, 4 bits per pixel, no
// compression, pixels after the headers and inside the stated file size.
static boolean wallpaper_ok(const uint8 *bmp) {
  if (bmp[0] != 'B' || bmp[1] != 'M') return FALSE;
  const uint32 file_size = le32(bmp + 2);
  const uint32 offset = le32(bmp + 10);
  const uint32 info_size = le32(bmp + 14);
  if (info_size < 40) return FALSE;
  if (le32(bmp + 18) != LCD_WIDTH || le32(bmp + 22) != LCD_HEIGHT) return FALSE;
  if (le16(bmp + 26) != 1 || le16(bmp + 28) != 4 || le32(bmp + 30) != 0) return FALSE;
  if (offset < 14 + info_size || offset > file_size || file_size - offset < LCD_BUFFER_SIZE)
    return FALSE;
  return TRUE;
}

void lcd_putWallpaper(uint8 *bmp) {
  if (!wallpaper_ok(bmp)) return;
  const uint32 headerSize = le32(bmp + 10);
  const uint8 *src = bmp + headerSize;
  // First stored row is the bottom one; palette index v shows as grey 15 - v.
  for (uint32 ySrc = 0; ySrc < LCD_HEIGHT; ySrc++) {
    const uint32 yDst = LCD_HEIGHT - 1 - ySrc;
    for (uint32 x = 0; x < ROW_BYTES; x++)
      lcd_buffer[yDst * ROW_BYTES + x] = (uint8)~src[ySrc * ROW_BYTES + x];
  }
}
