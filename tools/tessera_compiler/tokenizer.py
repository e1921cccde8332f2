"""Tokenizer of the schema language.

Positions are 1-based lines and columns; a tab advances the column to the
next multiple of 8 plus one, as editors show it.
"""

from .errors import CompileError

IDENT = "ident"
INT = "int"
FLOAT = "float"
STRING = "string"
SYMBOL = "symbol"
END = "end"


class Token:
    __slots__ = ("kind", "text", "value", "line", "col")

    def __init__(self, kind, text, value, line, col):
        self.kind = kind
        self.text = text
        self.value = value
        self.line = line
        self.col = col

    def __repr__(self):
        return "Token(%s, %r, %d:%d)" % (self.kind, self.text, self.line, self.col)


_SIMPLE_ESCAPES = {
    "a": 7, "b": 8, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11,
    "\\": 92, "'": 39, '"': 34, "?": 63,
}


def tokenize(text, filename):
    """Returns the list of tokens of `text`, ending with an END token."""
    tokens = []
    i = 0
    n = len(text)
    line = 1
    col = 1

    def err(msg, l=None, c=None):
        raise CompileError(filename, l if l is not None else line,
                           c if c is not None else col, msg)

    def advance(count):
        nonlocal i, line, col
        for _ in range(count):
            ch = text[i]
            i += 1
            if ch == "\n":
                line += 1
                col = 1
            elif ch == "\t":
                col = ((col - 1) // 8 + 1) * 8 + 1
            else:
                col += 1

    while i < n:
        ch = text[i]
        if ch in " \t\r\n\v\f":
            advance(1)
            continue
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                advance(1)
            continue
        if text.startswith("/*", i):
            start_line, start_col = line, col
            end = text.find("*/", i + 2)
            if end < 0:
                err("End-of-file inside block comment.", start_line, start_col)
            advance(end + 2 - i)
            continue
        start, tl, tc = i, line, col
        if ch.isalpha() or ch == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            advance(j - i)
            tokens.append(Token(IDENT, word, word, tl, tc))
            continue
        if ch.isdigit() or (ch == "." and i + 1 < n and text[i + 1].isdigit()):
            j = i
            is_float = False
            if text.startswith(("0x", "0X"), i):
                j = i + 2
                while j < n and text[j] in "0123456789abcdefABCDEF":
                    j += 1
                if j == i + 2:
                    err("\"0x\" must be followed by hex digits.")
                value = int(text[i + 2:j], 16)
            else:
                while j < n and text[j].isdigit():
                    j += 1
                if j < n and text[j] == ".":
                    is_float = True
                    j += 1
                    while j < n and text[j].isdigit():
                        j += 1
                if j < n and text[j] in "eE":
                    k = j + 1
                    if k < n and text[k] in "+-":
                        k += 1
                    if k < n and text[k].isdigit():
                        is_float = True
                        j = k
                        while j < n and text[j].isdigit():
                            j += 1
                    else:
                        err("\"e\" must be followed by exponent.")
                if j < n and text[j] in "fF" and is_float:
                    j += 1
                word = text[i:j]
                if is_float:
                    value = float(word.rstrip("fF"))
                elif len(word) > 1 and word[0] == "0":
                    if any(c not in "01234567" for c in word):
                        err("Numbers starting with leading zero must be in octal.")
                    value = int(word, 8)
                else:
                    value = int(word)
            if j < n and (text[j].isalpha() or text[j] == "_"):
                err("Need space between number and identifier.")
            word = text[i:j]
            advance(j - i)
            tokens.append(Token(FLOAT if is_float else INT, word, value, tl, tc))
            continue
        if ch in "\"'":
            quote = ch
            j = i + 1
            out = bytearray()
            while True:
                if j >= n or text[j] == "\n":
                    err("Unexpected end of string.", tl, tc)
                c = text[j]
                if c == quote:
                    j += 1
                    break
                if c == "\\":
                    j += 1
                    if j >= n:
                        err("Unexpected end of string.", tl, tc)
                    e = text[j]
                    if e in _SIMPLE_ESCAPES:
                        out.append(_SIMPLE_ESCAPES[e])
                        j += 1
                    elif e in "01234567":
                        k = j
                        while k < n and k < j + 3 and text[k] in "01234567":
                            k += 1
                        code = int(text[j:k], 8)
                        if code > 255:
                            err("Octal escape out of range.")
                        out.append(code)
                        j = k
                    elif e in "xX":
                        k = j + 1
                        while k < n and k < j + 3 and text[k] in "0123456789abcdefABCDEF":
                            k += 1
                        if k == j + 1:
                            err("Expected hex digits for escape sequence.")
                        out.append(int(text[j + 1:k], 16))
                        j = k
                    elif e in "uU":
                        width = 4 if e == "u" else 8
                        digits = text[j + 1:j + 1 + width]
                        if len(digits) != width or any(
                                d not in "0123456789abcdefABCDEF" for d in digits):
                            err("Expected %d hex digits for escape sequence." % width)
                        code = int(digits, 16)
                        if code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
                            err("Invalid Unicode code point in escape sequence.")
                        out += chr(code).encode("utf-8")
                        j += 1 + width
                    else:
                        err("Invalid escape sequence in string literal.")
                    continue
                out += c.encode("utf-8")
                j += 1
            word = text[i:j]
            advance(j - i)
            tokens.append(Token(STRING, word, bytes(out), tl, tc))
            continue
        if ch in "{}[]()<>;,=.:-+/":
            advance(1)
            tokens.append(Token(SYMBOL, ch, ch, tl, tc))
            continue
        err("Invalid control characters encountered in text." if ord(ch) < 32
            else "Unexpected character %r." % ch)
    tokens.append(Token(END, "", None, line, col))
    return tokens
