#include "zellivx/version_check.h"

#include "zellivx/environment.h"

namespace ZELUP {

VersionCheckComponent& VersionCheckComponent::Instance() {
    static VersionCheckComponent* component = new VersionCheckComponent();
    return *component;
}

int VersionCheckComponent::Load() {
    mode_ = 0;
    return ready_;
}

int VersionCheckComponent::Unload() {
    ready_ = mode_ = 0;
    return 1;
}

int VersionCheckComponent::CheckVersion(int* enabled, int* allowed) {
    UpdateEnvironment& env = Environment();
    mode_ = env.autorun ? (env.signatureMergeOnly ? 8 : 1) : (env.signatureMergeOnly ? 9 : 3);
    int32_t one = 1, three = 1, four = 0, five = 100, thirteen = 0;
    Query(1, &one);
    Query(3, &three);
    Query(4, &four);
    Query(5, &five);
    Query(13, &thirteen);
    *enabled = one;
    *allowed = 1;
    if (five >= 1 && five <= 99) env.rolloutThreshold = five;
    env.patchDownload = four;  // without a ready component patch downloads are off
    env.componentValue13 = thirteen;
    if (three == 0) {
        env.skipPreDownload = 1;
        env.testMode = 1;
    }
    return *enabled;
}

int VersionCheckComponent::RunPreDownload(int* answer, int) {
    *answer = 1;
    return *answer;
}

void VersionCheckComponent::Notify(int, int, int) {}

int VersionCheckComponent::GetNoticeText(int*, std::wstring*) { return 0; }

int VersionCheckComponent::GetReportText(std::wstring*) { return 0; }

int VersionCheckComponent::Query(int, int32_t*) { return 0; }

}  // namespace ZELUP
