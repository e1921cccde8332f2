"""The one error type of the compiler: a problem at a place in a schema file."""


class CompileError(Exception):
    def __init__(self, filename, line, col, message):
        super().__init__("%s:%d:%d: %s" % (filename, line, col, message))
        self.filename = filename
        self.line = line
        self.col = col
        self.message = message
