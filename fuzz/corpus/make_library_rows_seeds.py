# Writes the seed rows of library_rows_fuzz: FuzzedDataProvider reads the
# texts from the front (each ended by a backslash and one more byte) and the
# small integers (row count, storage class of each column) from the back.
import pathlib

here = pathlib.Path(__file__).parent / "library_rows_fuzz"


def seed(name, texts):
    front = b"".join(t.encode() + b"\\x" for t in texts)
    # Consumed from the end: row count (1 byte), then one class per column.
    back = bytes([4] * len(texts)) + bytes([0])  # class 4 = text; count byte 0 -> 1 row
    (here / name).write_bytes(front + back[::-1])


seed("row", ["r1", "wheat", "[400,500,600]", "[0.1,0.2,0.3]", "12.5", "", "小麦", "grain", "NIR", "1", "0", "1"])
seed("mismatch", ["r2", "corn", "[400,500]", "[0.1]", "x", "n", "玉米", "grain", "NIR", "abc", "1", "0"])
