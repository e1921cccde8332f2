"""The built-in feature defaults follow from the schemas' edition defaults."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tessera_compiler.dynamic import DynMessage  # noqa: E402
from tessera_compiler.features import feature_set_defaults  # noqa: E402
from tessera_compiler.resolver import Loader  # noqa: E402

PROTOS = os.path.join(ROOT, "protos")
TESSERA2, TESSERA3, EDITION_2023 = 998, 999, 1000


class FeatureDefaultsTest(unittest.TestCase):
    def test_built_in_defaults(self):
        loader = Loader([PROTOS])
        data = feature_set_defaults(loader, ["third_party/tessera/cpp_features.proto"],
                                    TESSERA2, EDITION_2023)
        self.assertEqual(len(data), 78)
        types = {m.full_name: m for m in
                 loader.load("net/tessera/proto/descriptor.proto").all_messages()}
        parsed = DynMessage(types["tessera.FeatureSetDefaults"])
        parsed.parse(data)
        self.assertEqual(parsed.serialize(), data)
        self.assertEqual((parsed.get("minimum_edition"), parsed.get("maximum_edition")),
                         (TESSERA2, EDITION_2023))
        rows = []
        for entry in parsed.get("defaults"):
            fs = entry.get("features")
            cpp = DynMessage(loader.load("third_party/tessera/cpp_features.proto").messages[0])
            cpp.parse(fs.unknown[0][3:])   # extension 1000: two-byte tag, one-byte length
            rows.append((entry.get("edition"),
                         [fs.values[n] for n in range(1, 7)], cpp.get("legacy_closed_enum")))
        self.assertEqual(rows, [
            (TESSERA2, [1, 2, 2, 3, 1, 2], True),
            (TESSERA3, [2, 1, 1, 2, 1, 1], False),
            (EDITION_2023, [1, 1, 1, 2, 1, 1], False),
        ])


if __name__ == "__main__":
    unittest.main()
