#!/usr/bin/env python3
"""The heavy key worked out apart from the C++ code, from the stage tables
alone: seeded random recipes and settings go to the C++ driver, which prints
the six stage keys it computes; this script builds the six documents itself,
writes them with json.dumps (sorted keys, no blanks, UTF-8), takes the first
24 hex digits of their SHA-256 and compares. Standard library only."""

import argparse
import copy
import hashlib
import json
import random
import subprocess
import sys

FOLLOW = {
    "scale": 0.5, "grow": 0.5, "max_corners": 60, "quality_level": 0.01, "min_distance": 3,
    "block_size": 5, "win_size": 21, "max_level": 4, "fb_error_px": 1.0, "least_points": 3,
    "scale_ratio": [0.8, 1.25],
}
MODEL_CACHE, PRIVACY_CACHE, BLURS_VERSION, ENCODE_FORMAT = 1, 2, 1, 2


def digest(document):
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:24]


def stage_keys(recipe, settings, identities):
    footage = [part["sha256"] for part in recipe["footage"]["parts"]]
    keep = [[r["from_s"], r["to_s"]] for r in recipe["keep"]]
    crop = recipe.get("bottom_crop")

    def key(document):
        if crop is not None:
            document["bottom_crop"] = {"share": crop["share"]}
        return digest(document)

    models = identities.get("models", {})

    def entry(kind, name):
        return models.get(kind, {}).get(name)

    reconstruct = dict(settings["reconstruct"])
    reconstruct.setdefault("mapper", "colmap-incremental")
    if reconstruct["mapper"] == "colmap-incremental":
        del reconstruct["mapper"]
    k_reconstruct = key({"stage": "reconstruct", "footage": footage, "settings": reconstruct})

    fuse = settings["fuse"]
    sources = fuse.get("sources")
    providers = {}
    for kind, value in identities.get("providers", {}).items():
        source = sources.get(kind) if isinstance(sources, dict) else None
        if isinstance(source, dict) and source.get("on") is True:
            providers[kind] = value
    mount = recipe.get("mount")
    k_fuse = key({
        "stage": "fuse", "footage": footage, "keep": keep,
        "mount": None if mount is None else {"height_m": mount["height_m"]},
        "settings": fuse, "providers": providers, "reconstruct": k_reconstruct,
    })

    layers = dict(settings["layers"])
    layers.setdefault("precision", "fp32")
    if layers["precision"] == "fp32":
        del layers["precision"]
    k_layers = key({
        "stage": "layers", "footage": footage, "keep": keep, "settings": layers,
        "models": {"depth": entry("depth", layers["depth_model"]),
                   "road_users": entry("road_users", layers["road_user_model"])},
        "model_cache": MODEL_CACHE, "fuse": k_fuse,
    })

    privacy = dict(settings["privacy"])
    privacy.setdefault("precision", "fp32")
    privacy.setdefault("follow", False)
    document = {
        "stage": "privacy", "footage": footage,
        "models": {name: entry("privacy", name) for name in privacy["models"]},
        "stride_frames": privacy["stride_frames"],
        "privacy_cache": PRIVACY_CACHE if privacy["follow"] else 1,
    }
    if privacy["precision"] != "fp32":
        document["precision"] = privacy["precision"]
    if privacy["follow"]:
        document["follow"] = FOLLOW
    k_privacy = key(document)

    blurs_settings = {k: v for k, v in privacy.items() if k not in ("mask", "blur", "precision", "follow")}
    k_blurs = key({"stage": "blurs", "privacy": k_privacy, "keep": keep, "settings": blurs_settings,
                   "blurs_version": BLURS_VERSION})

    k_encode = key({
        "stage": "encode", "footage": footage, "keep": keep, "settings": {"rungs": settings["encode"]["rungs"]},
        "layers": k_layers, "blurs": k_blurs, "encode_format": ENCODE_FORMAT,
        "mask": privacy["mask"], "blur": privacy["blur"],
    })
    return [k_reconstruct, k_fuse, k_layers, k_privacy, k_blurs, k_encode]


class Cases:
    """Random inputs: floats of every size, texts with controls and
    characters beyond ASCII, models known and unknown."""

    CHARS = [chr(c) for c in range(0x20)] + list("\"\\/ azAZ09.-_\x7f") + ["é", "ß", "ā", "中", "€", "\U0001f6b2"]

    def __init__(self, seed, identities):
        self.r = random.Random(seed)
        self.identities = identities

    def real(self):
        r = self.r
        pick = r.random()
        if pick < 0.15:
            return r.choice([0.0, -0.0, 1e-4, 1e-5, 9.999e-5, 1e15, 1e16, 9999999999999998.0, 5e-324,
                             2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 60.0, -2.5, 123456.789])
        if pick < 0.3:
            return float(r.randint(-10**6, 10**6))
        if pick < 0.5:
            return round(r.uniform(-1000, 1000), r.randint(0, 6))
        mantissa = r.uniform(1, 10)
        value = mantissa * 10.0 ** r.randint(-307, 307)
        return -value if r.random() < 0.3 else value

    def text(self):
        return "".join(self.r.choice(self.CHARS) for _ in range(self.r.randint(0, 12)))

    def u32(self):
        return self.r.choice([0, 1, 60, 4294967295, self.r.randint(0, 4294967295)])

    def any_value(self, depth=0):
        r = self.r
        pick = r.randint(0, 7 if depth < 3 else 4)
        if pick == 0:
            return None
        if pick == 1:
            return r.random() < 0.5
        if pick == 2:
            return r.choice([0, -1, 2**63 - 1, -2**63, 2**64 - 1, r.randint(-10**9, 10**9)])
        if pick == 3:
            return self.real()
        if pick == 4:
            return self.text()
        if pick == 5:
            return [self.any_value(depth + 1) for _ in range(r.randint(0, 3))]
        return {self.text(): self.any_value(depth + 1) for _ in range(r.randint(0, 3))}

    def name(self, kind):
        known = sorted(self.identities["models"].get(kind, {}))
        return self.r.choice(known + ["no-such-model", self.text()])

    def precision(self, section):
        choice = self.r.choice(["fp32", "fp16", "absent", "text"])
        if choice == "absent":
            section.pop("precision", None)
        else:
            section["precision"] = self.text() if choice == "text" else choice

    def reals_in(self, section, keys):
        for k in keys:
            if self.r.random() < 0.6:
                section[k] = self.real()

    def recipe(self):
        r = self.r
        parts = [{"file_name": "GX%02d0001.MP4" % i,
                  "sha256": r.choice(["%064x" % r.getrandbits(256), self.text()])}
                 for i in range(r.randint(0, 3))]
        recipe = {
            "version": 10,
            "footage": {"source": "gopro", "parts": parts, "licence": self.text(), "filmer": self.text(),
                        "projection": "rectilinear"},
            "keep": [{"from_s": self.real(), "to_s": self.real()} for _ in range(r.randint(0, 3))],
            "road": [], "keep_side": "right", "lighting": [], "draw_range": [],
        }
        if r.random() < 0.5:
            recipe["mount"] = {"height_m": self.real()}
        if r.random() < 0.4:
            recipe["bottom_crop"] = {"share": r.choice([0.1, 0.02, 0.4, self.real()])}
        if r.random() < 0.3:
            recipe["segments"] = [{"at_s": self.real(), "name": self.text()}]
        return recipe

    def settings(self, preset):
        r = self.r
        s = copy.deepcopy(preset)
        rec = s["reconstruct"]
        self.reals_in(rec, ["section_s", "step_s", "rate_fps", "tracked_share_floor", "lens_window_s",
                            "lens_max_change"])
        for k in ("width_px", "max_features", "overlap_frames", "lens_windows"):
            if r.random() < 0.3:
                rec[k] = self.u32()
        for k in ("features", "matcher"):
            if r.random() < 0.3:
                rec[k] = self.text()
        mapper = r.choice(["colmap-incremental", "colmap-global", "absent", "text"])
        if mapper == "absent":
            del rec["mapper"]
        else:
            rec["mapper"] = self.text() if mapper == "text" else mapper

        fuse = s["fuse"]
        for k, v in list(fuse.items()):
            if isinstance(v, float) and r.random() < 0.5:
                fuse[k] = self.real()
        for _ in range(r.randint(0, 3)):
            fuse[self.text()] = self.any_value()
        sources = fuse["sources"]
        if r.random() < 0.1:
            fuse["sources"] = r.choice([None, [], 3, self.text()])
        else:
            def source(kind):
                if not isinstance(sources.get(kind), dict):
                    sources[kind] = {}
                return sources[kind]

            for kind in sorted(set(sources) | {"survey", "map", "nonesuch"}):
                choice = r.randint(0, 7)
                if choice <= 2:
                    source(kind)["on"] = choice == 1
                elif choice == 3:
                    source(kind)["on"] = r.choice([1, "true", None, [True], 1.0])
                elif choice == 4:
                    source(kind).pop("on", None)
                elif choice == 5:
                    sources[kind] = r.choice([True, None, [], self.text()])
                elif choice == 6 and isinstance(sources.get(kind), dict):
                    for k, v in list(sources[kind].items()):
                        if isinstance(v, float):
                            sources[kind][k] = self.real()

        layers = s["layers"]
        layers["depth_model"] = self.name("depth")
        layers["road_user_model"] = self.name("road_users")
        self.precision(layers)
        self.reals_in(layers, ["layer_fps"])
        for k in ("width_px", "height_px", "chunk_frames", "warm_frames"):
            if r.random() < 0.3:
                layers[k] = self.u32()

        if r.random() < 0.5:
            s["encode"]["rungs"] = [{"name": self.text(), "width": self.u32(), "height": self.u32(),
                                     "bitrate": r.choice([0, 2**64 - 1, r.randint(0, 10**9)])}
                                    for _ in range(r.randint(0, 3))]

        p = s["privacy"]
        p["models"] = [self.name("privacy") for _ in range(r.randint(0, 4))]
        if p["models"] and r.random() < 0.3:
            p["models"].append(p["models"][0])
        self.precision(p)
        follow = r.choice([True, False, "absent"])
        if follow == "absent":
            del p["follow"]
        else:
            p["follow"] = follow
        if r.random() < 0.3:
            p["stride_frames"] = self.u32()
        self.reals_in(p, ["bridge_s", "grow_s", "keyframe_tolerance"])
        self.reals_in(p["min_score"], ["face", "plate"])
        for cls in ("face", "plate"):
            self.reals_in(p["largest_box"][cls], ["width", "height"])
        self.reals_in(p["mask"], ["depth_margin"])
        if r.random() < 0.3:
            p["mask"]["feather_px"] = self.u32()
        self.reals_in(p["blur"], ["strength"])
        if r.random() < 0.3:
            p["blur"]["method"] = self.text()
        return s


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--keys", required=True, help="the C++ driver that prints the six stage keys")
    parser.add_argument("--identities", required=True)
    parser.add_argument("--preset", required=True)
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    with open(args.identities, encoding="utf-8") as f:
        identities = json.load(f)
    with open(args.preset, encoding="utf-8") as f:
        preset = json.load(f)

    cases = Cases(args.seed, identities)
    inputs = [(cases.recipe(), cases.settings(preset)) for _ in range(args.cases)]
    # The quality preset with a plain recipe first: the keys every bake starts from.
    inputs.insert(0, ({"version": 10, "footage": {"source": "gopro", "parts": [{"file_name": "a.MP4",
                       "sha256": "a" * 64}], "licence": "", "filmer": "", "projection": "rectilinear"},
                       "keep": [{"from_s": 12.5, "to_s": 300.0}], "road": [], "keep_side": "right",
                       "lighting": [], "draw_range": []}, copy.deepcopy(preset)))
    lines = "".join(json.dumps({"recipe": rec, "settings": st}, ensure_ascii=False) + "\n" for rec, st in inputs)
    run = subprocess.run([args.keys], input=lines.encode("utf-8"), stdout=subprocess.PIPE, check=False)
    got = run.stdout.decode("utf-8").splitlines()
    if run.returncode != 0 or len(got) != len(inputs):
        print("the driver failed (exit %d): %s" % (run.returncode, got[-1] if got else "no output"))
        return 1

    names = ["reconstruct", "fuse", "layers", "privacy", "blurs", "encode"]
    for number, ((recipe, settings), line) in enumerate(zip(inputs, got), start=1):
        mine = stage_keys(recipe, settings, identities)
        theirs = line.split(" ")
        if mine != theirs:
            differ = [n for n, a, b in zip(names, mine, theirs) if a != b]
            print("case %d (seed %d): the %s keys differ" % (number, args.seed, ", ".join(differ)))
            print("  mine:   " + " ".join(mine))
            print("  theirs: " + line)
            print("  input:  " + json.dumps({"recipe": recipe, "settings": settings}, ensure_ascii=True))
            return 1
    print("%d cases: all six stage keys agree (seed %d)" % (len(inputs), args.seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
