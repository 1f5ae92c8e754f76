/*
 * The palette quantizer's slow generator, greedy: the colours, most frequent
 * first, each join the palette entry that suits them best, or take an entry
 * of their own, freed by merging the pair of entries that merge at the least
 * cost, when that costs less.
 */
#include "quantize-common.h"

#include <algorithm>
#include <cstdint>

namespace ostevin {

uint32_t colordiff_sq(uint32_t color1, uint32_t color2) {
    const int32_t da = static_cast<int32_t>(channel(color1, 24)) - channel(color2, 24);
    const int32_t dr = static_cast<int32_t>(channel(color1, 16)) - channel(color2, 16);
    const int32_t dg = static_cast<int32_t>(channel(color1, 8)) - channel(color2, 8);
    const int32_t db = static_cast<int32_t>(channel(color1, 0)) - channel(color2, 0);
    const uint32_t m = channel(color1, 24) * channel(color2, 24) + 1;
    return static_cast<uint32_t>(da * da) * 65026u / 4 + static_cast<uint32_t>(dr * dr) * m / 4 +
           static_cast<uint32_t>(dg * dg) * m / 4 + static_cast<uint32_t>(db * db) * m / 4;
}

int compare_colortable(const ColorInfo &a, const ColorInfo &b) {
    return a.count > b.count ? -1 : a.count < b.count ? 1 : 0;
}

namespace {

/* Mean colour over a set of records (slow generator): alpha weighted by
 * pixel count, colour channels by the records' weights. */
struct MeanColor {
    uint64_t asum = 0, adiv = 0;
    uint64_t rsum = 0, gsum = 0, bsum = 0, rgbdiv = 0;

    void add(uint32_t color, uint32_t count, uint64_t weight) {
        asum += static_cast<uint64_t>(channel(color, 24)) * count;
        adiv += count;
        rsum += channel(color, 16) * weight;
        gsum += channel(color, 8) * weight;
        bsum += channel(color, 0) * weight;
        rgbdiv += weight;
    }

    uint32_t result() const {
        const uint64_t ad = adiv ? adiv : 1;
        const uint64_t cd = rgbdiv ? rgbdiv : 1;
        const uint32_t a = static_cast<uint32_t>((asum + ad / 2) / ad);
        const uint32_t r = static_cast<uint32_t>((rsum + cd / 2) / cd);
        const uint32_t g = static_cast<uint32_t>((gsum + cd / 2) / cd);
        const uint32_t b = static_cast<uint32_t>((bsum + cd / 2) / cd);
        return a << 24 | r << 16 | g << 8 | b;
    }
};

/* The weight of a user record in a mean: floor(A x count / 255). */
inline uint64_t user_weight(const ColorInfo &rec) {
    return static_cast<uint64_t>(channel(rec.color, 24)) * rec.count / 255;
}

void add_users(const QuantizeContext &ctx, int entry, MeanColor *mean) {
    for (int32_t u = ctx.firstuser[entry]; u >= 0; u = ctx.colortable[u].nextuser) {
        const ColorInfo &rec = ctx.colortable[u];
        mean->add(rec.color, rec.count, user_weight(rec));
    }
}

void append_user(QuantizeContext &ctx, int entry, uint32_t record) {
    ColorInfo &rec = ctx.colortable[record];
    rec.index = static_cast<uint32_t>(entry);
    rec.nextuser = -1;
    int32_t *link = &ctx.firstuser[entry];
    while (*link >= 0) link = &ctx.colortable[*link].nextuser;
    *link = static_cast<int32_t>(record);
}

}  // namespace

void select_color_1(const QuantizeContext &ctx, const uint32_t *palette, int fixed_colors,
                    uint32_t i, int *index_1, uint32_t *color_1) {
    const ColorInfo &rec = ctx.colortable[i];
    const uint64_t own_weight =
        (static_cast<uint64_t>(channel(rec.color, 24)) * rec.count + 127) / 255;
    uint32_t best_cost = 0;
    for (int e = 0; e < 256; e++) {
        uint32_t candidate;
        if (e < fixed_colors) {
            candidate = palette[e];
        } else {
            MeanColor mean;
            add_users(ctx, e, &mean);
            mean.add(rec.color, rec.count, own_weight);
            candidate = mean.result();
        }
        const uint32_t cost = colordiff_sq(candidate, rec.color);
        if (e == 0 || cost < best_cost) {
            best_cost = cost;
            *index_1 = e;
            *color_1 = candidate;
        }
    }
}

uint64_t select_color_2(const QuantizeContext &ctx, const uint32_t *palette, int fixed_colors,
                        int *index_2, int *index_mergeto, uint32_t *color_2) {
    uint32_t maxpairdiff = 0x40000;
    uint64_t diff_2 = UINT64_MAX;
    bool found = false;
    for (;;) {
        for (int index = fixed_colors; index < 256; index++) {
            for (int second = 0; second < index; second++) {
                if (colordiff_sq(palette[second], palette[index]) > maxpairdiff) continue;
                uint32_t merged;
                if (second < fixed_colors) {
                    merged = palette[second];
                } else {
                    MeanColor mean;
                    add_users(ctx, index, &mean);
                    add_users(ctx, second, &mean);
                    merged = mean.result();
                }
                uint64_t thisdiff = 0;
                for (int entry : {index, second}) {
                    for (int32_t u = ctx.firstuser[entry]; u >= 0; u = ctx.colortable[u].nextuser) {
                        const ColorInfo &user = ctx.colortable[u];
                        thisdiff +=
                            static_cast<uint64_t>(colordiff_sq(user.color, merged)) * user.count;
                    }
                }
                found = true;
                if (thisdiff < diff_2) {
                    *index_2 = index;
                    *index_mergeto = second;
                    *color_2 = merged;
                    diff_2 = thisdiff;
                }
            }
        }
        if (found || maxpairdiff == 0xFFFFFFFF) break;
        maxpairdiff = maxpairdiff <= 0x3FFFFFFF ? maxpairdiff * 4 : 0xFFFFFFFF;
    }
    return diff_2;
}

void generate_palette_slow_from_table(QuantizeContext &ctx, uint32_t ncolors, uint32_t *palette,
                                      int fixed_colors) {
    std::stable_sort(
        ctx.colortable, ctx.colortable + ncolors,
        [](const ColorInfo &a, const ColorInfo &b) { return compare_colortable(a, b) < 0; });
    for (int e = 0; e < 256; e++) ctx.firstuser[e] = -1;

    uint32_t i = 0;
    for (int entry = fixed_colors; entry <= 255 && i < ncolors; entry++, i++) {
        palette[entry] = ctx.colortable[i].color;
        append_user(ctx, entry, i);
    }

    for (; i < ncolors; i++) {
        const ColorInfo &rec = ctx.colortable[i];
        int index_1 = 0;
        uint32_t color_1 = 0;
        select_color_1(ctx, palette, fixed_colors, i, &index_1, &color_1);
        uint64_t diff_1 = colordiff_sq(color_1, rec.color);
        for (int32_t u = ctx.firstuser[index_1]; u >= 0; u = ctx.colortable[u].nextuser) {
            diff_1 += colordiff_sq(color_1, ctx.colortable[u].color);
        }

        int index_2 = 0, index_mergeto = 0;
        uint32_t color_2 = 0;
        const uint64_t diff_2 =
            select_color_2(ctx, palette, fixed_colors, &index_2, &index_mergeto, &color_2);

        if (diff_1 > diff_2) {
            palette[index_mergeto] = color_2;
            int32_t u = ctx.firstuser[index_2];
            ctx.firstuser[index_2] = -1;
            while (u >= 0) {
                const int32_t next = ctx.colortable[u].nextuser;
                append_user(ctx, index_mergeto, static_cast<uint32_t>(u));
                u = next;
            }
            palette[index_2] = rec.color;
            append_user(ctx, index_2, i);
        } else {
            palette[index_1] = color_1;
            append_user(ctx, index_1, i);
        }
    }
}

}  // namespace ostevin
