"""The long cross-target scenarios of the controller modules.

Each scenario is two runs of `vqhost run` with scripted inputs (a CSV file
with one row per step and a column for every input port, so nothing is left
to the host's own default scenario):

  run "a": from t = 0 s, parameter transactions committed from the background
           thread at fixed steps, a snapshot of the simulation state at 80 s;
  run "b": continues from that snapshot at 80 s with the committed values set
           again before start and inline writes from the time-critical thread
           at fixed steps.

The tracks are written with Python's floats; their values are decimal text in
the CSV, read back exactly on every target.
"""

import math

STEP = 0.01
DURATION = 120.0                  # the inputs cover 0 s to 120 s
RUN_A_SECONDS = 110.0             # 11,000 steps
SNAPSHOT_AT = 80.0
RUN_B_SECONDS = 40.0              # 80 s to 120 s, 4,000 steps


def wrap_pi(a):
    w = math.fmod(a + math.pi, 2.0 * math.pi)
    if w < 0:
        w += 2.0 * math.pi
    return w - math.pi


# The heading weaves 0.2 rad with a 4 s period about the direction of travel,
# so wherever the direction of travel passes +-pi the measured heading crosses
# the wrap point back and forth (both directions, several times).
def weave(t):
    return 0.2 * math.sin(2.0 * math.pi * t / 4.0)


def pulse(t, starts, width=0.5):
    return 1.0 if any(s <= t < s + width for s in starts) else 0.0


def kestrun_rows(revision):
    """An ellipse around (0, 0), semi-axes 5 m and 3 m, sailed anticlockwise
    at 0.1 rad/s (about 1.9 laps in 120 s): the direction of travel passes pi
    at the top of the ellipse twice. The vessel starts 0.5 m outside and
    weaves toward the path; reset pulses at 30 s and 85 s; the speed command
    steps from 0.3 to 0.4 m/s at 50 s."""
    rx, ry = 5.0, 3.0
    names = ["Input/Position and velocities/ x", "Input/Position and velocities/ y",
             "Input/Position and velocities/ psi", "Input/Position and velocities/ VSP_on",
             "Input/Position and velocities/ u_d", "Input/Position and velocities/reset",
             "Input/Path generation/x_c", "Input/Path generation/y_c",
             "Input/Path generation/r_x", "Input/Path generation/r_y",
             "Input/Controller gains/K_d_r", "Input/Controller gains/K_d_u",
             "Input/Controller gains/K_d_v", "Input/Controller gains/K_p_psi",
             "Input/Controller gains/K_p_x", "Input/Controller gains/K_p_y",
             "Input/Controller gains/my", "Input/Controller gains/K_b_r",
             "Input/Controller gains/K_b_u", "Input/Controller gains/K_b_v",
             "Input/Controller gains/Delta"]
    rows = []
    for k in range(int(round(DURATION / STEP)) + 1):
        t = k * STEP
        theta = -0.05 + 0.1 * t
        off = 0.5 * math.exp(-t / 15.0) + 0.1 * math.sin(0.5 * t)
        x = (rx + off) * math.cos(theta)
        y = (ry + off) * math.sin(theta)
        tangent = math.atan2(ry * math.cos(theta), -rx * math.sin(theta))
        psi = wrap_pi(tangent + weave(t))
        rows.append([t, x, y, psi, 1.0 if t >= 1.0 else 0.0, 0.3 if t < 50.0 else 0.4,
                     pulse(t, (30.0, 85.0)), 0.0, 0.0, rx, ry,
                     1.0, 1.0, 1.0, 1.0, 2.0, 2.0, 0.003 if t >= 5.0 else 0.0,
                     0.05, 0.05, 0.05, 2.0])
    return names, rows


def velmora_rows(revision):
    """The model's default waypoint route (3,-1.75) (7,-1.75) (7,1.75)
    (3,1.75) (3,-1.75), anticlockwise, at 0.4 m/s from a start point behind
    waypoint 1, then round the loop again: the module reaches the end of the
    route at about 39 s and 76 s. The heading turns through each corner over
    0.6 m either side; on the leg from (7,1.75) to (3,1.75) the direction of
    travel is pi. Reset pulses at 40 s and 95 s; the speed reference steps
    from 0.3 to 0.4 m/s at 60 s."""
    wp = [(3.0, -1.75), (7.0, -1.75), (7.0, 1.75), (3.0, 1.75), (3.0, -1.75)]
    pts = [(wp[0][0] - 1.5, wp[0][1] - 0.5)] + wp
    seg_len, seg_dir = [], []
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        seg_len.append(math.sqrt((x1 - x0) ** 2 + (y1 - y0) ** 2))
        seg_dir.append(math.atan2(y1 - y0, x1 - x0))
    loop_len = sum(seg_len[1:])
    names = ["Input/Path controller gains/Kp_u", "Input/Path controller gains/Kp_psi",
             "Input/Path controller gains/Ki_psi", "Input/Path controller gains/Ki_u",
             "Input/Path controller gains/Kd_psi"]
    if revision == "b":
        names.append("Input/Path controller gains/Delta")
    names += ["Input/reset", "Input/Guidance system/u_r", "Input/x", "Input/y", "Input/psi", "Input/VSP_on"]
    rows = []
    speed, w = 0.4, 0.6
    for k in range(int(round(DURATION / STEP)) + 1):
        t = k * STEP
        s = speed * t
        if s < seg_len[0]:
            seg, along = 0, s
        else:
            along = math.fmod(s - seg_len[0], loop_len)
            seg = 1
            while seg + 1 < len(seg_len) and along >= seg_len[seg]:
                along -= seg_len[seg]
                seg += 1
        d = seg_dir[seg]
        px = pts[seg][0] + along * math.cos(d)
        py = pts[seg][1] + along * math.sin(d)
        nxt = seg + 1 if seg + 1 < len(seg_len) else 1
        prev = len(seg_len) - 1 if seg == 1 and s >= seg_len[0] + seg_len[1] else seg - 1
        to_end = seg_len[seg] - along
        heading = d
        if to_end < w:
            heading = d + wrap_pi(seg_dir[nxt] - d) * 0.5 * (1.0 - to_end / w)
        elif along < w and seg != 0:
            heading = d - wrap_pi(d - seg_dir[max(prev, 0)]) * 0.5 * (1.0 - along / w)
        fade = min(1.0, min(along, to_end) / w)
        side = 0.15 * fade * math.sin(2.0 * math.pi * s / 5.0)
        row = [t, 1.0, 1.0, 0.05, 0.1, 0.5]
        if revision == "b":
            row.append(1.5)
        row += [pulse(t, (40.0, 95.0)), 0.3 if t < 60.0 else 0.4,
                px - side * math.sin(d), py + side * math.cos(d), wrap_pi(heading + weave(t)),
                1.0 if t >= 1.0 else 0.0]
        rows.append(row)
    return names, rows


# Parameter changes, by parameter position (two velmora parameters share a
# name). Run "a" commits them from the background thread; run "b" sets them
# all before start (the snapshot holds the state, not the parameters) and
# then makes its own inline writes.
SCENARIOS = {
    "kestrun": {
        "rows": kestrun_rows,
        "commits": ["20:23=0.5", "20:24=-0.5", "45:20=0.05,0,0", "60:16=0.02"],
        "sets": ["23=0.5", "24=-0.5", "20=0.05,0,0", "16=0.02"],
        "inline": ["90:21=1.0", "90:22=-1.0", "100:23=0.55", "105:20[1]=0.02"],
    },
    "velmora": {
        "rows": velmora_rows,
        "commits": ["25:0=1.2", "50:24=0.4", "50:25=0.4", "70:1[5]=1.9"],
        "sets": ["0=1.2", "24=0.4", "25=0.4", "1[5]=1.9"],
        "inline": ["90:0=1.0", "100:2=0.7", "110:1[5]=1.75"],
    },
}


def model_of(module_name):
    model, _, revision = module_name.rpartition("_")
    if model not in SCENARIOS or revision not in ("a", "b"):
        raise ValueError("no cross-target scenario for module " + module_name)
    return model, revision


def write_inputs(module_name, path):
    model, revision = model_of(module_name)
    names, rows = SCENARIOS[model]["rows"](revision)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(",".join(["time"] + ['"%s"' % n for n in names]) + "\n")
        for r in rows:
            f.write(",".join(repr(float(v)) for v in r) + "\n")
    return len(rows)
