// The first run's scenes and their music, and the goal chapter the hub asks the onboarding for.

export class Onboarding {
  onboardingScenes = $state([]);
  onboardingMusic = $state(null);
  goalChapterRequests = $state(0);
  goalChapterClosed = $state(0);

  openGoalChapter() {
    this.goalChapterRequests += 1;
  }
}
