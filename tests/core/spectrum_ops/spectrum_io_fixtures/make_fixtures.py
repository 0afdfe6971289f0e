#!/usr/bin/python3
"""Writes the non-UTF-8 spectrum files read by spectrum_io_test.cpp.

Run from this folder: /usr/bin/python3 make_fixtures.py
"""

ROWS = [
    "Name,暗背景,样品灯",
    "SerialNumber,S100,S100",
    "PixelNumber,3,3",
    "TypeName,光谱仪,光谱仪",
    "IntegrationTime,100.0,100.0",
    "Average,1,1",
    "Boxer,0,0",
    "MeasurementType,Origin,Origin",
    "StampTime,'2025-03-01 10:15:30,'2025-03-01 10:15:42",
    "",
    "Wavelength [nm],Counts [a.u.],Counts [a.u.]",
    "400.000000,10.000000,20.000000",
    "400.500000,11.500000,21.500000",
    "401.000000,12.250000,22.250000",
]


def write(name, text, encoding):
    with open(name, "wb") as f:
        f.write(text.encode(encoding))


text = "\r\n".join(ROWS) + "\r\n"
write("gbk.csv", text, "gbk")
# The euro sign exists in GB18030 but not in GBK, so this file must fall
# through to the second Chinese encoding.
write("gb18030.csv", text.replace("样品灯", "样品灯€"), "gb18030")
# Latin-1 only: bytes that are neither UTF-8 nor GBK/GB18030.
write("latin1.csv", "wavelength,Intensität ÿ\r\n500.0,1.0\r\n", "latin-1")
