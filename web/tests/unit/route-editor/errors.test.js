import { describe, expect, it } from 'vitest';
import { ACTION_CODES, actionSentence, commandSentence, jobFailure, toldLine, uploadFailure, videoRefusal } from '../../../src/route-editor/errors.js';

describe('route-making errors', () => {
  it.each([
    ['unreachable', "Our machines can't be reached right now. Try again in a minute."],
    ['sign_in', 'Sign in again to make routes.'],
    ['not_a_route_maker', 'Making routes is by invitation for now.'],
    ['unknown_route', "This route isn't there any more."],
    ['local_build', 'This build makes routes on this computer only.'],
    ['submitting', 'Submitting — try again in a minute.'],
    ['finish_updating_first', 'Finish updating first.'],
    ['not_ready', "This route is still being checked or processed. Try again once it's ready."],
    ['not_processed', 'Process this route first.'],
    ['no_video', "This route's video isn't ready to play yet. Try again once it's processed."],
    ['preview_unavailable', "This route's preview couldn't be fetched from our machines. Try again in a minute."],
    ['preview_published', 'This route is submitted, so it previews in a ride now: press Try in ride.'],
    ['rate_limited', "That's a lot at once. Wait a minute and try again."],
    ['checklist_failed', "Some checks aren't OK yet. Fix them in Summary, then submit."],
    ['process_again', 'That change needs the route processed again. Press Process again.'],
    ['malformed', "That didn't work. Try again in a minute."],
    ['Unreachable', "That didn't work. Try again in a minute."],
    [new Error('sign_in'), 'Sign in again to make routes.'],
  ])('action %s', (code, sentence) => {
    expect(actionSentence(code)).toBe(sentence);
  });

  it.each([
    ['unknown_route', "This route isn't there any more.", 'upload_again'],
    ['sign_in', 'Sign in again to make routes.', 'retry'],
    ['Uploading is unavailable right now. It carries on later.', 'Uploading is unavailable right now. It carries on later.', 'retry'],
  ])('an upload failing with %s reads %s, fixed by %s', (error, sentence, fix) => {
    expect(uploadFailure(error)).toEqual({ sentence, fix });
  });

  it('knows exactly the fifteen codes, and a local command keeps its own sentence', () => {
    expect(ACTION_CODES).toHaveLength(15);
    expect(commandSentence('not_a_route_maker')).toBe('Making routes is by invitation for now.');
    expect(commandSentence("That's a different video.")).toBe("That's a different video.");
  });

  it.each([
    ['not_gopro', 'fix_not_go_pro', 'choose_another'],
    ['not_go_pro', 'fix_not_go_pro', 'choose_another'],
    ['no_gps', 'fix_no_gps', 'choose_another'],
    ['sha_mismatch', 'changed_on_the_way', 'upload_again'],
    ['part_size_mismatch', 'changed_on_the_way', 'upload_again'],
    ['frame_rate', 'frame_rate', 'choose_another'],
    ['polyglot', 'not_from_the_camera', 'choose_another'],
    ['streams', 'not_from_the_camera', 'choose_another'],
    ['something_new', 'other', 'choose_another'],
  ])('video refusal %s', (kind, sentence, fix) => {
    const expected = {
      fix_not_go_pro: "This video isn't from a GoPro. Choose a video straight off a GoPro.",
      fix_no_gps: 'This video has no GPS. Film with the camera\'s GPS on, then choose that video.',
      changed_on_the_way: 'The video changed on the way to our machines.',
      frame_rate: "This video's frame rate can't be used.",
      not_from_the_camera: "This video doesn't look like it came straight from the camera.",
      other: "Our machines can't use this video.",
    }[sentence];
    expect(videoRefusal(kind)).toEqual({ sentence: expected, fix });
  });

  it.each([
    ['stage_failed:encode', 'Building stopped at: Encoding the video.', 'retry', true],
    ['stage_failed:plan', 'Building stopped at: Planning.', 'retry', true],
    ['stage_failed:paint', 'Something went wrong on our machines.', 'retry', true],
    ['refused:sha_mismatch', 'The video changed on the way to our machines.', 'upload_again', false],
    ['footage_expired', 'The video was deleted from our machines.', 'upload_again', false],
    ['worker_lost', 'The machine building your route stopped.', 'retry', true],
    ['timed_out', 'Building took too long and was stopped.', 'retry', true],
    ['package_rejected', "The built route didn't pass our checks.", 'retry', true],
    ['cancelled', 'Building was stopped.', 'retry', false],
    ['disk_on_fire', 'Something went wrong on our machines.', 'retry', true],
  ])('job failure %s', (failure, sentence, fix, told) => {
    expect(jobFailure(failure)).toEqual({ sentence, fix, told });
  });

  it('says it was told', () => {
    expect(toldLine()).toBe("We've been told, and we're looking into it.");
  });
});
