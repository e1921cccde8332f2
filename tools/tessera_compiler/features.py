"""Feature defaults per edition, compiled from the `edition_defaults` options
of the feature fields (FeatureSet's own and those of feature extensions such
as tsr.cpp), as the serialized FeatureSetDefaults the feature resolver starts
from."""

from .describe import encode_value_tree
from .model import TYPE_BOOL, TYPE_ENUM, TYPE_MESSAGE
from .options import MsgValue


def _option(fld, name):
    opts = fld.interpreted_options
    if opts is None:
        return []
    return [v for f, v in opts.entries if f.name == name and
            f.containing.full_name == "tessera.FieldOptions"]


def _defaults_of(fld):
    """[(edition, value text)] of a feature field, sorted by edition."""
    out = []
    for entry in _option(fld, "edition_defaults"):
        edition = value = None
        for f, v in entry.entries:
            if f.name == "edition":
                edition = v
            elif f.name == "value":
                value = v.decode()
        out.append((edition, value))
    return sorted(out)


def _resolve(fld, edition):
    chosen = None
    for ed, value in _defaults_of(fld):
        if ed <= edition:
            chosen = value
    if chosen is None:
        return None
    if fld.type == TYPE_ENUM:
        return fld.enum_type.value_by_name(chosen).number
    if fld.type == TYPE_BOOL:
        return chosen == "true"
    raise ValueError("feature %s has a type without text defaults" % fld.full_name)


def feature_set_defaults(loader, extension_files, minimum, maximum):
    """The serialized FeatureSetDefaults for editions `minimum` to `maximum`
    (edition numbers), with the feature extensions of `extension_files`."""
    desc = loader.load("net/tessera/proto/descriptor.proto")
    types = {m.full_name: m for m in desc.all_messages()}
    feature_set = types["tessera.FeatureSet"]
    defaults_type = types["tessera.FeatureSetDefaults"]
    entry_type = types["tessera.FeatureSetDefaults.FeatureSetEditionDefault"]
    extensions = [x for name in extension_files for x in loader.load(name).all_extensions()
                  if x.extendee is feature_set and x.type == TYPE_MESSAGE]
    editions = {minimum}
    for fld in feature_set.fields + [f for x in extensions for f in x.message_type.fields]:
        editions.update(ed for ed, _ in _defaults_of(fld) if minimum <= ed <= maximum)
    out = MsgValue(defaults_type)
    for edition in sorted(editions):
        features = MsgValue(feature_set)
        for fld in feature_set.fields:
            value = _resolve(fld, edition)
            if value is not None:
                features.entries.append((fld, value))
        for ext in extensions:
            sub = MsgValue(ext.message_type)
            for fld in ext.message_type.fields:
                value = _resolve(fld, edition)
                if value is not None:
                    sub.entries.append((fld, value))
            features.entries.append((ext, sub))
        entry = MsgValue(entry_type)
        entry.entries.append((entry_type.field_by_name("edition"), edition))
        entry.entries.append((entry_type.field_by_name("features"), features))
        out.entries.append((defaults_type.field_by_name("defaults"), entry))
    out.entries.append((defaults_type.field_by_name("minimum_edition"), minimum))
    out.entries.append((defaults_type.field_by_name("maximum_edition"), maximum))
    return encode_value_tree(out)
