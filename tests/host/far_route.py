"""A velmora module whose default waypoint route leaves the bound of positions:
a copy of a built module with the x of waypoint 2 in its default parameter
image set to 5e7 m (the image holds the route's defaults, 3,-1.75, 7,-1.75,
... as doubles of the build's byte order, once)."""
import struct

ROUTE = (3.0, -1.75, 7.0, -1.75, 7.0, 1.75, 3.0, 1.75, 3.0, -1.75)
FAR_X = 5e7


def far_route_copy(source, target):
    with open(source, "rb") as f:
        data = bytearray(f.read())
    for order in "<>":
        at = data.find(struct.pack(order + "10d", *ROUTE))
        if at >= 0:
            data[at + 16:at + 24] = struct.pack(order + "d", FAR_X)
            with open(target, "wb") as f:
                f.write(data)
            return target
    raise AssertionError(f"{source}: the default route is not in the file")
