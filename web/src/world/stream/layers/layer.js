// What the streamer asks of a layer, one kind of piece it keeps near the rider:
//   name          for the log and the read-outs
//   types         the build job types whose deliveries are its own
//   drawn         Map of what it has drawn, by drawn key
//   wanted(place) the pieces wanted around { at, ranges, point }, nearest first, each with a `key`
//   job(item)     the build job of a piece: { type, request }
//   build(item, pass)  builds it here: a delivery, null when there is nothing to take, or STILL_BUILDING
//   install(item, delivery, geometries)  draws a delivery (geometries when it came through the uploader)
//   release(key)  lets a drawn piece go
// and optionally: has(item), drawnKey(item), jobKey(item), keeps(key), active(place), waitsFor,
// prepare(pass), nothingAt(item), accepts(result), keyOf(result), arrive(result), current(item),
// failed(item, error) (the log line), afterStep(released), settledNear(near), dispose(),
// onePerPass, budget ('pass' | 'own' | 'none'), needsWhole, emptyArrival, uploads, uploadsHere,
// buildsHere (never asked of the worker).

// A build here that goes on in the next pass.
export const STILL_BUILDING = Symbol('still building');
