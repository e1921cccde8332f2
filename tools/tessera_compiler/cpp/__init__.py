"""The C++ generator of the schema compiler (generator.py lays out the files)."""

from .common import class_name, cpp_int, file_ident, header_path, ident, ns_of, qualified
from .generator import generate
