// LCD module: the controller and its frame buffer, drawing, the start-up pattern and the
// interactive LCD tests, for the board's 320 x 240 TFT panel with 16-bit 5:6:5 colour.
#pragma once
#include <cstdint>

constexpr int LCD_XSIZE_TFT = 320;
constexpr int LCD_YSIZE_TFT = 240;

extern "C" {
extern volatile std::uint16_t LCD_BUFFER[LCD_YSIZE_TFT][LCD_XSIZE_TFT];

void Lcd_Init();
void Lcd_EnvidOnOff(int onoff);
void Lcd_PowerEnable(int invpwren, int pwren);
// Shows the one-screen window whose top-left pixel is (vx, vy) of LCD_BUFFER; an origin whose
// window would reach outside the buffer leaves the controller as it is. Returns with IRQ and FIQ
// enabled.
void Lcd_MoveViewPort(int vx, int vy);

void PutPixel(unsigned int x, unsigned int y, unsigned int c);
void Lcd_ClearScr(unsigned int c);
void Glib_Line(int x1, int y1, int x2, int y2, int color);
void Glib_Rectangle(int x1, int y1, int x2, int y2, int color);
void Glib_FilledRectangle(int x1, int y1, int x2, int y2, int color);
// Draws a picture of l rows of h pixels (two bytes each, high byte first, rows from the top)
// with its top-left pixel at (x0, y0); what falls off the screen is not drawn.
void Paint_Bmp(int x0, int y0, int h, int l, const unsigned char* bmp);

void Lcd_TFT_Init();
void Lcd_TFT_Test();
void MoveViewPort();
}
